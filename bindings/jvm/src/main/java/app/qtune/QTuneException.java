package app.qtune;

/**
 * A library call returned no result. The message is the library's last-error
 * text for the call (for example "tracks_json must be array"), or
 * "out of memory" when the library ran out of memory.
 */
public class QTuneException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  /** The message given when the library reports exhaustion of memory. */
  public static final String OUT_OF_MEMORY = "out of memory";

  public QTuneException(String message) {
    super(message);
  }

  /** Whether the call failed for lack of memory rather than for its input. */
  public boolean isOutOfMemory() {
    return OUT_OF_MEMORY.equals(getMessage());
  }
}
