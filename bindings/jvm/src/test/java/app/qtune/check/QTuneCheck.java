package app.qtune.check;

import app.qtune.QTune;
import app.qtune.QTuneException;
import app.qtune.SortOrder;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Drives every method of the binding through the real library, as an app
 * would: results, the library's error messages, UTF-8 in both directions and
 * calls from several threads at once.
 *
 * <p>System property qtune.test.defaultBase: the hub base the library was
 * built with.
 */
public final class QTuneCheck {
  private static int passed;
  private static int failed;

  private static final String HUB = "https://hub.example.test";

  // Non-ASCII in titles and artists, an emoji outside the BMP (a surrogate
  // pair in Java, four bytes in UTF-8), one track without artist, and an
  // element that is not an object.
  private static final String TRACKS =
      "[{\"title\":\"Zebra Crossing\",\"artist\":\"ZO\u00cb\",\"streamURL\":\"u1\",\"duration\":200,"
          + "\"publishTimestamp\":10},\n"
          + " {\"title\":\"caf\u00e9 \ud83c\udfb5\",\"artist\":\"\u00c4ngel\",\"streamURL\":\"u2\","
          + "\"duration\":90,\"publishTimestamp\":30},\n"
          + " {\"title\":\"apple\",\"streamURL\":\"u3\",\"duration\":150,\"publishTimestamp\":20},\n"
          + " 7]";
  private static final String CAFE_TRACK =
      "{\"title\":\"caf\u00e9 \ud83c\udfb5\",\"artist\":\"\u00c4ngel\",\"streamURL\":\"u2\","
          + "\"duration\":90,\"publishTimestamp\":30}";

  private QTuneCheck() {}

  public static void main(String[] args) throws Exception {
    String defaultBase = System.getProperty("qtune.test.defaultBase");
    if (defaultBase == null || defaultBase.isEmpty()) {
      System.err.println("QTuneCheck: set -Dqtune.test.defaultBase to the library's default hub base");
      System.exit(2);
    }

    identity();
    searchUrl(defaultBase);
    trackFilter();
    unifiedResults();
    textsThatCannotCross();
    utf8FormsGiveTheStringResults();
    utf8FormsRefuseAndPassWhatTheStringFormDoes();
    longTextsAcrossEncodingSteps();
    oneThreadWithCallsOfChangingSizes();
    errorThenSuccessOnOneThread();
    manyThreads(defaultBase);

    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }

  private static void identity() {
    expect("version", "1.0.0", QTune.version());
    expect("abiVersion", 1, QTune.abiVersion());
    expect("selftest", 0, QTune.selftest());
  }

  private static void searchUrl(String defaultBase) {
    String[][] cases = {
      // base, query, URL
      {null, "blue harbor", defaultBase + "/search/api?q=blue%20harbor&format=json"},
      {"", "x", defaultBase + "/search/api?q=x&format=json"},
      {HUB + "//", " \tcaf\u00e9 \ud83c\udfb5 ",
       HUB + "/search/api?q=caf%C3%A9%20%F0%9F%8E%B5%20&format=json"},
      {HUB, "a+b/c~d", HUB + "/search/api?q=a%2Bb%2Fc~d&format=json"},
    };
    for (String[] c : cases) {
      expect("buildSearchUrl(" + c[0] + ", \"" + c[1] + "\")", c[2], QTune.buildSearchUrl(c[0], c[1]));
    }
    expectError("buildSearchUrl, null query", "null query", () -> QTune.buildSearchUrl(HUB, null));
    expectError("buildSearchUrl, blank query", "empty query", () -> QTune.buildSearchUrl(null, " \t\n\r"));
  }

  private static void trackFilter() {
    Object[][] orders = {
      // order, stream URLs of the result in order
      {SortOrder.NONE, "u1 u2 u3"},
      {SortOrder.TITLE, "u3 u2 u1"},
      {SortOrder.ARTIST, "u1 u3 u2"},
      {SortOrder.NEWEST, "u2 u3 u1"},
      {SortOrder.SHORTEST, "u2 u3 u1"},
      {SortOrder.DOWNLOADED, "u3 u1 u2"},
    };
    for (Object[] o : orders) {
      SortOrder order = (SortOrder) o[0];
      expect("order " + order, o[1], streamUrls(QTune.filterAndSortTracks(TRACKS, null, false, "[\"u3\"]", order)));
    }
    expect("unknown order code", "u1 u2 u3", streamUrls(QTune.filterAndSortTracks(TRACKS, "", false, null, 99)));

    Object[][] filters = {
      // query, downloaded only, cached list, stream URLs
      {" APPLE ", false, null, "u3"},
      // ASCII letters fold, other bytes must match exactly.
      {"zo\u00cb", false, null, "u1"},
      {"zo\u00eb", false, null, ""},
      {"CAF\u00c9", false, null, ""},
      {"\ud83c\udfb5", false, null, "u2"},
      {null, true, "[\"u2\",\"u9\"]", "u2"},
      {null, true, "not json", ""},
    };
    for (Object[] f : filters) {
      String got = QTune.filterAndSortTracks(TRACKS, (String) f[0], (Boolean) f[1], (String) f[2], SortOrder.NONE);
      expect("filter query=" + f[0] + " downloadedOnly=" + f[1] + " cached=" + f[2], f[3], streamUrls(got));
    }
    // The whole object comes back byte for byte, non-ASCII and emoji as they went in.
    expect("UTF-8 round trip of a track", "[" + CAFE_TRACK + "]",
           QTune.filterAndSortTracks(TRACKS, "caf\u00e9", false, null, SortOrder.TITLE));
    // A JSON escape comes back as the character itself.
    expect("escaped title", "[{\"title\":\"\u00e9\ud83c\udfb5\"}]",
           QTune.filterAndSortTracks("[{\"title\":\"\\u00e9\\ud83c\\udfb5\"}]", null, false, null, SortOrder.NONE));

    expectError("filter, null tracks", "null tracks_json",
                () -> QTune.filterAndSortTracks(null, "a", false, null, SortOrder.TITLE));
    expectError("filter, object", "tracks_json must be array",
                () -> QTune.filterAndSortTracks("{\"a\":1}", null, false, null, SortOrder.NONE));
    expectError("filter, not JSON", "tracks_json must be array",
                () -> QTune.filterAndSortTracks("[1,", null, false, null, SortOrder.NONE));
    expectError("filter, empty text", "tracks_json must be array",
                () -> QTune.filterAndSortTracks("", null, false, null, SortOrder.NONE));
  }

  private static void unifiedResults() {
    // Ends in ASCII after multi-byte characters: a length counted in Java
    // chars instead of UTF-8 bytes would cut it short.
    String response =
        "{ \"tracks\": [ {\"title\": \"na\u00efve \ud83d\ude00\", \"streamURL\": \"u1\"} ],\n"
            + "  \"catalogue\": { \"albums\": [ {\"name\": \"\u00c9t\u00e9\"} ],"
            + " \"artists\": [ \"Bj\u00f6rk \ud83c\udfa4\", 5 ] } }";
    expect("normalizeUnifiedResults",
           "{\"localCount\":1,\"catalogueCount\":3,\"local\":[{\"title\":\"na\u00efve \ud83d\ude00\","
               + "\"streamURL\":\"u1\"}],\"catalogue\":[{\"name\":\"\u00c9t\u00e9\"},\"Bj\u00f6rk \ud83c\udfa4\",5]}",
           QTune.normalizeUnifiedResults(response));
    expect("normalizeUnifiedResults, empty object",
           "{\"localCount\":0,\"catalogueCount\":0,\"local\":[],\"catalogue\":[]}",
           QTune.normalizeUnifiedResults("{}"));

    expectError("normalize, null", "null json", () -> QTune.normalizeUnifiedResults(null));
    expectError("normalize, array", "invalid search json", () -> QTune.normalizeUnifiedResults("[]"));
    expectError("normalize, empty text", "invalid search json", () -> QTune.normalizeUnifiedResults(""));
    // The exact length travels, so the library sees the NUL and rejects it.
    expectError("normalize, U+0000 after the object", "invalid search json",
                () -> QTune.normalizeUnifiedResults("{}\u0000"));
  }

  private static void textsThatCannotCross() {
    expectIllegal("U+0000 in a query", () -> QTune.buildSearchUrl(null, "a\u0000b"));
    expectIllegal("U+0000 in a base", () -> QTune.buildSearchUrl(HUB + "\u0000x", "a"));
    expectIllegal("U+0000 in a track list", () -> QTune.filterAndSortTracks("[]\u0000", null, false, null, 0));
    expectIllegal("U+0000 in a cached list", () -> QTune.filterAndSortTracks("[]", null, true, "[\u0000]", 0));
    expectIllegal("unpaired surrogate in a query", () -> QTune.buildSearchUrl(null, "a\ud83c"));
    expectIllegal("unpaired surrogate in a response", () -> QTune.normalizeUnifiedResults("{\"a\":\"\udfb5\"}"));
  }

  /** The ways a host may hold the same UTF-8 text. */
  private enum Holder {
    BYTES,
    /** A direct buffer with a 0 byte after its limit: read in place. */
    DIRECT_IN_PLACE,
    /** A direct buffer whose limit is its capacity: copied. */
    DIRECT_FULL,
    /** A direct buffer whose next byte is not 0: copied, and that byte is not part of the text. */
    DIRECT_FOLLOWED_BY_TEXT,
    /** The text in the middle of a larger direct buffer, at a position and limit. */
    DIRECT_SLICE_OF_LARGER,
    HEAP_BUFFER,
    READ_ONLY_DIRECT;

    /** The text as this holder has it, or null for null. */
    Object hold(String text) {
      if (text == null) {
        return null;
      }
      byte[] utf8 = text.getBytes(StandardCharsets.UTF_8);
      switch (this) {
        case BYTES:
          return utf8;
        case DIRECT_IN_PLACE:
          return direct(new byte[0], utf8, new byte[] {0}, 0);
        case DIRECT_FULL:
          return direct(new byte[0], utf8, new byte[0], 0);
        case DIRECT_FOLLOWED_BY_TEXT:
          return direct(new byte[0], utf8, "{}\0".getBytes(StandardCharsets.US_ASCII), 0);
        case DIRECT_SLICE_OF_LARGER:
          return direct("[[[".getBytes(StandardCharsets.US_ASCII), utf8, new byte[] {'x', 0}, 3);
        case HEAP_BUFFER:
          return ByteBuffer.wrap(utf8);
        case READ_ONLY_DIRECT:
          return direct(new byte[0], utf8, new byte[] {0}, 0).asReadOnlyBuffer();
        default:
          throw new AssertionError(this);
      }
    }

    /** A direct buffer holding before, text, after; position and limit frame the text. */
    private static ByteBuffer direct(byte[] before, byte[] text, byte[] after, int position) {
      ByteBuffer b = ByteBuffer.allocateDirect(before.length + text.length + after.length);
      b.put(before).put(text).put(after);
      b.limit(before.length + text.length);
      b.position(position);
      return b;
    }
  }

  /** The filter through a holder's overload; the buffers' positions and limits must stay as they were. */
  private static String filterUtf8(Holder h, String tracks, String query, boolean downloadedOnly, String cached,
                                   int order) {
    Object t = h.hold(tracks);
    Object c = h.hold(cached);
    byte[] out;
    if (h == Holder.BYTES) {
      out = QTune.filterAndSortTracksUtf8((byte[]) t, query, downloadedOnly, (byte[]) c, order);
    } else {
      ByteBuffer tb = (ByteBuffer) t;
      ByteBuffer cb = (ByteBuffer) c;
      String before = frame(tb) + frame(cb);
      out = QTune.filterAndSortTracksUtf8(tb, query, downloadedOnly, cb, order);
      expect(h + ": buffers unchanged by the filter", before, frame(tb) + frame(cb));
    }
    return new String(out, StandardCharsets.UTF_8);
  }

  private static String normalizeUtf8(Holder h, String raw) {
    Object r = h.hold(raw);
    if (h == Holder.BYTES) {
      return new String(QTune.normalizeUnifiedResultsUtf8((byte[]) r), StandardCharsets.UTF_8);
    }
    ByteBuffer rb = (ByteBuffer) r;
    String before = frame(rb);
    byte[] out = QTune.normalizeUnifiedResultsUtf8(rb);
    expect(h + ": buffer unchanged by the normaliser", before, frame(rb));
    return new String(out, StandardCharsets.UTF_8);
  }

  private static String frame(ByteBuffer b) {
    return b == null ? "-" : b.position() + "/" + b.limit() + "/" + b.capacity();
  }

  /** What a call gives as text: its result, or "error: " and the library's message. */
  private static String outcome(Supplier<String> call) {
    try {
      return call.get();
    } catch (QTuneException e) {
      return "error: " + e.getMessage();
    }
  }

  private static void utf8FormsGiveTheStringResults() {
    Object[][] filters = {
      // tracks, query, downloaded only, cached list, order
      {TRACKS, null, false, null, SortOrder.NONE.code()},
      {TRACKS, "caf\u00e9", false, null, SortOrder.TITLE.code()},
      {TRACKS, "\ud83c\udfb5", false, "[\"u2\"]", SortOrder.ARTIST.code()},
      {TRACKS, null, true, "[\"u2\",\"u3\"]", SortOrder.DOWNLOADED.code()},
      {TRACKS, " a ", false, "not json", SortOrder.NEWEST.code()},
      {TRACKS, null, false, "", 99},
      {"[{\"title\":\"\\u00e9\\ud83c\\udfb5\"}]", null, false, null, SortOrder.SHORTEST.code()},
      {"[]", "x", true, "[]", SortOrder.TITLE.code()},
      // Errors come back the same way too.
      {"{\"a\":1}", null, false, null, SortOrder.NONE.code()},
      {"", null, false, null, SortOrder.NONE.code()},
      {null, "a", false, null, SortOrder.TITLE.code()},
    };
    for (Object[] f : filters) {
      String tracks = (String) f[0];
      String query = (String) f[1];
      boolean downloadedOnly = (Boolean) f[2];
      String cached = (String) f[3];
      int order = (Integer) f[4];
      String want = outcome(() -> QTune.filterAndSortTracks(tracks, query, downloadedOnly, cached, order));
      for (Holder h : Holder.values()) {
        expect("filter " + h + " tracks=" + tracks + " query=" + query + " cached=" + cached + " order=" + order,
               want, outcome(() -> filterUtf8(h, tracks, query, downloadedOnly, cached, order)));
      }
    }

    String response =
        "{\"tracks\":[{\"title\":\"na\u00efve \ud83d\ude00\"}],\"catalogue\":{\"albums\":[1],"
            + "\"artists\":[\"Bj\u00f6rk\"]}}";
    // "" and "{}\u0000" are rejected; the empty text must not be read past its end.
    String[] responses = {response, "{}", "[]", "", "{}\u0000", "{\"tracks\":[1,2]} ", null};
    for (String raw : responses) {
      String want = outcome(() -> QTune.normalizeUnifiedResults(raw));
      for (Holder h : Holder.values()) {
        expect("normalize " + h + " " + raw, want, outcome(() -> normalizeUtf8(h, raw)));
      }
    }
  }

  private static void utf8FormsRefuseAndPassWhatTheStringFormDoes() {
    for (Holder h : Holder.values()) {
      // A 0 byte would end a C text early: refused in either list.
      expectIllegal(h + ": 0 byte in a track list",
                    () -> filterUtf8(h, "[]\u0000[1]", null, false, null, 0));
      expectIllegal(h + ": 0 byte in a cached list",
                    () -> filterUtf8(h, "[]", null, true, "[\"u1\"]\u0000", 0));
    }
    // Bytes that are not UTF-8 go through as bytes: the library reports them.
    byte[] notUtf8 = {'[', '"', (byte) 0xff, '"', ']'};
    expectError("bytes that are not UTF-8", "tracks_json must be array",
                () -> new String(QTune.filterAndSortTracksUtf8(notUtf8, null, false, null, 0), StandardCharsets.UTF_8));
    // A query with no UTF-8 form is refused in every form.
    expectIllegal("unpaired surrogate in the query of the byte form",
                  () -> filterUtf8(Holder.BYTES, "[]", "\udc00", false, null, 0));
  }

  /**
   * Texts much longer than one encoding step, with a surrogate pair or an
   * unpaired surrogate placed on each side of every step boundary a text of
   * this kind can have.
   */
  private static void longTextsAcrossEncodingSteps() {
    final String emoji = "\ud83c\udfb5";
    for (int at = 4080; at < 4110; ++at) {
      // The title starts at index 11 of the list, so the pair lands at index 11 + at.
      String title = repeat('a', at) + emoji + repeat('\u00e9', 3) + "\u65e5";
      String tracks = "[{\"title\":\"" + title + "\"}]";
      String got = QTune.filterAndSortTracks(tracks, null, false, null, SortOrder.NONE);
      if (!tracks.equals(got)) {
        expect("a surrogate pair at " + (11 + at) + " of a long text", tracks, got);
        return;
      }
      String padding = repeat('a', at);
      expectIllegal("a lone high surrogate at " + (11 + at),
                    () -> QTune.filterAndSortTracks("[{\"title\":\"" + padding + "\ud83c\"}]", null, false, null,
                                                    SortOrder.NONE));
      expectIllegal("a lone low surrogate at " + (7 + at),
                    () -> QTune.normalizeUnifiedResults("{\"t\":\"" + padding + "\udfb5\"}"));
    }
    expectIllegal("a lone high surrogate at the very end", () -> QTune.buildSearchUrl(null, repeat('q', 5000) + "\ud83c"));
    // Both faults in one text: refused for U+0000, as before the encoder sees the surrogate.
    expectIllegalMessage("U+0000 and an unpaired surrogate", "tracksJson holds U+0000",
                         () -> QTune.filterAndSortTracks("[\"\udc00\u0000\"]", null, false, null, 0));
    // Many steps of text beyond Latin-1, whole and in order.
    StringBuilder list = new StringBuilder("[");
    for (int i = 0; i < 3000; ++i) {
      list.append(i == 0 ? "" : ",").append("{\"title\":\"").append(i).append(" \u65e5\u672c ").append(emoji)
          .append(" caf\u00e9\",\"streamURL\":\"u").append(i).append("\"}");
    }
    String big = list.append(']').toString();
    expect("3,000 tracks beyond Latin-1", big, QTune.filterAndSortTracks(big, null, false, null, SortOrder.NONE));
    expect("the same as UTF-8", big,
           new String(QTune.filterAndSortTracksUtf8(big.getBytes(StandardCharsets.UTF_8), null, false, null, 0),
                      StandardCharsets.UTF_8));
  }

  /**
   * A thread keeps its native block between calls and replaces it when a call
   * needs more, or much less: every result must be the one the call asked for,
   * whatever the calls before it were.
   */
  private static void oneThreadWithCallsOfChangingSizes() {
    StringBuilder list = new StringBuilder("[");
    for (int i = 0; i < 20000; ++i) {
      list.append(i == 0 ? "" : ",").append("{\"title\":\"t").append(i).append("\",\"streamURL\":\"s").append(i)
          .append("\"}");
    }
    String large = list.append(']').toString();
    String small = "[{\"title\":\"b\"},{\"title\":\"a\"}]";
    String[] sequence = {large, small, large, "[]", small, large, large, small};
    for (int i = 0; i < sequence.length; ++i) {
      String tracks = sequence[i];
      String want = tracks == small ? "[{\"title\":\"a\"},{\"title\":\"b\"}]" : tracks;
      int order = tracks == small ? SortOrder.TITLE.code() : SortOrder.NONE.code();
      String got = QTune.filterAndSortTracks(tracks, null, false, null, order);
      if (!want.equals(got)) {
        expect("call " + i + " of changing sizes (" + tracks.length() + " chars)", want, got);
        return;
      }
    }
    expect("calls of changing sizes", true, true);
  }

  private static String repeat(char c, int n) {
    char[] chars = new char[n];
    Arrays.fill(chars, c);
    return new String(chars);
  }

  private static void errorThenSuccessOnOneThread() {
    expectError("a failure first", "null json", () -> QTune.normalizeUnifiedResults(null));
    expect("then a success", "[]", QTune.filterAndSortTracks("[]", null, false, null, 0));
    expectError("and the URL builder's failure after another failure", "empty query", () -> {
      try {
        QTune.filterAndSortTracks(null, null, false, null, 0);
      } catch (QTuneException e) {
        // The next call's message must not be this one.
      }
      return QTune.buildSearchUrl(null, " ");
    });
  }

  /** One call and what it must give: a result, or an exception with a message. */
  private static final class Case {
    final String name;
    final Supplier<String> call;
    final String result;
    final String error;

    Case(String name, Supplier<String> call, String result, String error) {
      this.name = name;
      this.call = call;
      this.result = result;
      this.error = error;
    }
  }

  private static void manyThreads(String defaultBase) throws InterruptedException {
    List<Case> cases = new ArrayList<>();
    cases.add(new Case("url", () -> QTune.buildSearchUrl(null, "\ud83c\udfb5 x"),
                       defaultBase + "/search/api?q=%F0%9F%8E%B5%20x&format=json", null));
    cases.add(new Case("url, blank", () -> QTune.buildSearchUrl(HUB, "  "), null, "empty query"));
    cases.add(new Case("filter", () -> QTune.filterAndSortTracks(TRACKS, "caf\u00e9", false, null, SortOrder.TITLE),
                       "[" + CAFE_TRACK + "]", null));
    cases.add(new Case("filter, not an array", () -> QTune.filterAndSortTracks("{}", null, false, null, 1),
                       null, "tracks_json must be array"));
    cases.add(new Case("normalize", () -> QTune.normalizeUnifiedResults("{\"tracks\":[\"\u00e9\"]}"),
                       "{\"localCount\":1,\"catalogueCount\":0,\"local\":[\"\u00e9\"],\"catalogue\":[]}", null));
    cases.add(new Case("normalize, null", () -> QTune.normalizeUnifiedResults(null), null, "null json"));
    cases.add(new Case("selftest", () -> Integer.toString(QTune.selftest()), "0", null));
    ByteBuffer sharedTracks = (ByteBuffer) Holder.DIRECT_IN_PLACE.hold(TRACKS);
    cases.add(new Case("filter, one direct buffer for all threads",
                       () -> new String(QTune.filterAndSortTracksUtf8(sharedTracks.duplicate(), "caf\u00e9", false, null,
                                                                      SortOrder.TITLE), StandardCharsets.UTF_8),
                       "[" + CAFE_TRACK + "]", null));
    cases.add(new Case("normalize, bytes",
                       () -> new String(QTune.normalizeUnifiedResultsUtf8("{\"tracks\":[\"\u00e9\"]}".getBytes(
                           StandardCharsets.UTF_8)), StandardCharsets.UTF_8),
                       "{\"localCount\":1,\"catalogueCount\":0,\"local\":[\"\u00e9\"],\"catalogue\":[]}", null));

    final int threads = 8;
    final int calls = 400;
    CountDownLatch start = new CountDownLatch(1);
    Queue<String> faults = new ConcurrentLinkedQueue<>();
    List<Thread> pool = new ArrayList<>();
    for (int t = 0; t < threads; ++t) {
      final int id = t;
      Thread thread = new Thread(() -> {
        try {
          start.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return;
        }
        for (int i = 0; i < calls; ++i) {
          // Neighbouring threads run different calls at the same moment.
          Case c = cases.get((i * 3 + id) % cases.size());
          String got;
          try {
            got = c.call.get();
          } catch (QTuneException e) {
            got = "error: " + e.getMessage();
          } catch (RuntimeException e) {
            got = "thrown: " + e;
          }
          String want = c.result != null ? c.result : "error: " + c.error;
          if (!want.equals(got) && faults.size() < 10) {
            faults.add("thread " + id + ", " + c.name + ": expected <" + want + "> but got <" + got + ">");
          }
        }
      });
      pool.add(thread);
      thread.start();
    }
    start.countDown();
    for (Thread thread : pool) {
      thread.join();
    }
    if (faults.isEmpty()) {
      ++passed;
    } else {
      ++failed;
      System.out.println("FAIL calls from " + threads + " threads at once:");
      for (String f : faults) {
        System.out.println("  " + f);
      }
    }
  }

  private static final Pattern STREAM_URL = Pattern.compile("\"streamURL\":\"([^\"]*)\"");

  private static String streamUrls(String json) {
    Matcher m = STREAM_URL.matcher(json);
    StringBuilder out = new StringBuilder();
    while (m.find()) {
      if (out.length() > 0) {
        out.append(' ');
      }
      out.append(m.group(1));
    }
    return out.toString();
  }

  private static void expect(String name, Object expected, Object actual) {
    if (expected.equals(actual)) {
      ++passed;
    } else {
      ++failed;
      System.out.println("FAIL " + name + ":\n  expected <" + expected + ">\n  but got  <" + actual + ">");
    }
  }

  private static void expectError(String name, String message, Supplier<String> call) {
    try {
      String got = call.get();
      ++failed;
      System.out.println("FAIL " + name + ": expected the error \"" + message + "\" but got <" + got + ">");
    } catch (QTuneException e) {
      expect(name, message, e.getMessage());
    } catch (RuntimeException e) {
      ++failed;
      System.out.println("FAIL " + name + ": expected the error \"" + message + "\" but got " + e);
    }
  }

  private static void expectIllegalMessage(String name, String messageStart, Supplier<String> call) {
    try {
      String got = call.get();
      ++failed;
      System.out.println("FAIL " + name + ": expected IllegalArgumentException but got <" + got + ">");
    } catch (IllegalArgumentException e) {
      expect(name, true, e.getMessage() != null && e.getMessage().startsWith(messageStart));
    }
  }

  private static void expectIllegal(String name, Supplier<String> call) {
    try {
      String got = call.get();
      ++failed;
      System.out.println("FAIL " + name + ": expected IllegalArgumentException but got <" + got + ">");
    } catch (IllegalArgumentException e) {
      ++passed;
    } catch (RuntimeException e) {
      ++failed;
      System.out.println("FAIL " + name + ": expected IllegalArgumentException but got " + e);
    }
  }
}
