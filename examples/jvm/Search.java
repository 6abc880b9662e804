// The library called from the JVM through the binding app.qtune.QTune: the
// search URL for a query, then a track list filtered by that query, newest
// first. Run it as scripts/run-example.sh --jvm shows; a rejected call throws
// QTuneException with the library's message.
//
//   java -Djna.library.path=LIBRARY_DIR -cp qtune-jvm.jar:jna.jar examples/jvm/Search.java [QUERY]

import app.qtune.QTune;
import app.qtune.QTuneException;
import app.qtune.SortOrder;

public final class Search {
  private static final String TRACKS =
      "[{\"title\":\"Blue Harbor\",\"artist\":\"The Lanterns\",\"publishTimestamp\":1696118400},"
          + "{\"title\":\"Night Ferry\",\"artist\":\"Blue Arcade\",\"publishTimestamp\":1719792000},"
          + "{\"title\":\"Red Sky\",\"artist\":\"Mira Sole\",\"publishTimestamp\":1704067200}]";

  public static void main(String[] args) {
    String query = args.length > 0 ? args[0] : "blue";
    System.out.println("qtune " + QTune.version() + ", interface " + QTune.abiVersion());
    System.out.println(QTune.buildSearchUrl(null, query)); // null: the built-in hub
    System.out.println(QTune.filterAndSortTracks(TRACKS, query, false, null, SortOrder.NEWEST));
    try {
      QTune.filterAndSortTracks("{}", null, false, null, SortOrder.NONE);
    } catch (QTuneException e) {
      System.out.println("rejected: " + e.getMessage());
    }
  }
}
