package app.qtune;

/** Orders of {@link QTune#filterAndSortTracks}; equal tracks always keep their input order. */
public enum SortOrder {
  /** The input order. */
  NONE(0),
  /** Title A-Z, ASCII case ignored. */
  TITLE(1),
  /** Artist A-Z, then title; tracks without artist after those with an ASCII artist. */
  ARTIST(2),
  /** Largest "publishTimestamp" first. */
  NEWEST(3),
  /** Smallest "duration" first. */
  SHORTEST(4),
  /** Cached tracks first. */
  DOWNLOADED(5);

  private final int code;

  SortOrder(int code) {
    this.code = code;
  }

  /** The library's code for this order (QTUNE_SORT_ in qtune.h). */
  public int code() {
    return code;
  }
}
