package app.qtune.check;

import app.qtune.QTune;
import app.qtune.QTuneException;
import app.qtune.SortOrder;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.function.Function;
import java.util.function.IntConsumer;
import java.util.function.IntFunction;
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
    surrogatePairsAroundEveryEncodingStep();
    textsOfThreeUtf8BytesPerUnit();
    u0000IsTheRefusalWhateverElseTheTextHolds();
    utf8FormsGiveTheStringResults();
    utf8FormsRefuseAndPassWhatTheStringFormDoes();
    heapBuffersLargerThanTheSmallestBlock();
    longTextsAcrossEncodingSteps();
    oneThreadWithCallsOfChangingSizes();
    errorThenSuccessOnOneThread();
    manyThreads(defaultBase);
    sixteenThreadsWithListsOfTheirOwn();
    shortLivedThreadsKeepNoMemory();
    expect("TypeAhead: random typing, every result the whole list's", "", TypeAheadCheck.run());
    // QTune.keepFreedBlocks is checked in a JVM of its own: HeapSettingCheck.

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

  /** A String argument of the binding: text around the one under test, the call, and the result it must give. */
  private static final class TextArgument {
    final String name;
    final String prefix;
    final String suffix;
    /** The call with the whole argument: prefix, text, suffix. */
    final Function<String, String> call;
    /** The result the call must give for that argument. */
    final Function<String, String> want;

    TextArgument(String name, String prefix, String suffix, Function<String, String> call,
                 Function<String, String> want) {
      this.name = name;
      this.prefix = prefix;
      this.suffix = suffix;
      this.call = call;
      this.want = want;
    }
  }

  /** Every String argument the binding encodes, each with a call whose whole result is known. */
  private static final TextArgument[] TEXT_ARGUMENTS = {
    new TextArgument("hubBase", "", "", a -> QTune.buildSearchUrl(a, "q"), a -> a + "/search/api?q=q&format=json"),
    // "q" first: the library skips the query's leading whitespace.
    new TextArgument("query of the URL", "q", "", a -> QTune.buildSearchUrl(HUB, a),
                     a -> HUB + "/search/api?q=" + percentEncoded(a) + "&format=json"),
    new TextArgument("tracksJson", "[{\"title\":\"", "\"}]",
                     a -> QTune.filterAndSortTracks(a, null, false, null, SortOrder.NONE), a -> a),
    // The library skips leading whitespace and keeps 255 bytes of the query,
    // so a text that starts with spaces is matched from its first other character on.
    new TextArgument("query of the filter", "", "",
                     a -> streamUrls(QTune.filterAndSortTracks(
                         "[{\"title\":\"end\",\"streamURL\":\"u1\"},{\"title\":\"" + a + "\",\"streamURL\":\"u2\"}]",
                         a, false, null, SortOrder.NONE)),
                     a -> "u2"),
    // One stream URL, the text between the quotes; the track that has it is kept.
    new TextArgument("cachedUrlsJson", "[\"", "\"]",
                     a -> QTune.filterAndSortTracks(trackStreamedFrom(a), null, true, a, SortOrder.NONE),
                     QTuneCheck::trackStreamedFrom),
    new TextArgument("rawJson", "{\"tracks\":[\"", "\"]}", QTune::normalizeUnifiedResults,
                     a -> "{\"localCount\":1,\"catalogueCount\":0,\"local\":"
                          + a.substring("{\"tracks\":".length(), a.length() - 1) + ",\"catalogue\":[]}"),
  };

  /** The track list of one track whose stream URL is the one of a cached list ["url"]. */
  private static String trackStreamedFrom(String cached) {
    return "[{\"title\":\"x\",\"streamURL\":\"" + cached.substring(2, cached.length() - 2) + "\"}]";
  }

  /** The library's encoding of a query: A-Z a-z 0-9 - . _ ~ as they are, every other UTF-8 byte as %XX. */
  private static String percentEncoded(String text) {
    StringBuilder out = new StringBuilder();
    for (byte b : text.getBytes(StandardCharsets.UTF_8)) {
      int c = b & 0xff;
      if (c >= 'A' && c <= 'Z' || c >= 'a' && c <= 'z' || c >= '0' && c <= '9' || c == '-' || c == '.' || c == '_'
          || c == '~') {
        out.append((char) c);
      } else {
        out.append('%').append("0123456789ABCDEF".charAt(c >> 4)).append("0123456789ABCDEF".charAt(c & 15));
      }
    }
    return out.toString();
  }

  /**
   * The part of an argument from its index from up to end: spaces, with a
   * surrogate pair starting at each of the given indices of the argument;
   * then "end".
   */
  private static String spacesWithPairs(int from, int end, int... pairsAt) {
    char[] chars = new char[end - from];
    Arrays.fill(chars, ' ');
    for (int at : pairsAt) {
      chars[at - from] = '\ud83c';
      chars[at - from + 1] = '\udfb5';
    }
    return new String(chars) + "end";
  }

  /**
   * The encoder takes 4096 UTF-16 units a step and carries a high surrogate
   * that ends a step over to the front of the next. A surrogate pair at
   * every index around each step boundary of texts of one to three steps,
   * in every String argument: the result must be the one for the text.
   */
  private static void surrogatePairsAroundEveryEncodingStep() {
    final int step = 4096;
    Map<String, IntFunction<String>> texts = new LinkedHashMap<>();
    for (int boundary = step; boundary <= 3 * step; boundary += step) {
      for (int at = boundary - 3; at <= boundary + 1; ++at) {
        final int pair = at;
        texts.put("a pair at " + pair, from -> spacesWithPairs(from, pair + 5, pair));
      }
    }
    // A pair carried over makes the next step end one unit later, so these
    // split a pair at each of the three boundaries.
    texts.put("pairs at 4095, 8190 and 12285", from -> spacesWithPairs(from, 12290, 4095, 8190, 12285));
    // Nothing but pairs after one other unit: the first step splits one, the
    // steps after it start on a high surrogate.
    texts.put("pairs at every odd index", from -> {
      int first = from | 1;
      int[] pairs = new int[(3 * step + 8 - first) / 2];
      for (int i = 0; i < pairs.length; ++i) {
        pairs[i] = first + 2 * i;
      }
      return spacesWithPairs(from, first + 2 * pairs.length, pairs);
    });
    for (TextArgument arg : TEXT_ARGUMENTS) {
      for (Map.Entry<String, IntFunction<String>> text : texts.entrySet()) {
        String whole = arg.prefix + text.getValue().apply(arg.prefix.length()) + arg.suffix;
        expectText(arg.name + ", " + text.getKey(), arg.want.apply(whole), outcome(() -> arg.call.apply(whole)));
      }
    }
  }

  /**
   * Text beyond U+07FF takes three UTF-8 bytes for each UTF-16 unit, the most
   * there is: the native block must have room for that in every argument.
   * Each call on a thread of its own, with no larger block kept from before.
   */
  private static void textsOfThreeUtf8BytesPerUnit() {
    StringBuilder cjk = new StringBuilder();
    for (int i = 0; i < 10000; ++i) {
      cjk.append("\u65e5\u672c\u8a9e\u306e\u6b4c".charAt(i % 5));
    }
    for (TextArgument arg : TEXT_ARGUMENTS) {
      String whole = arg.prefix + cjk + arg.suffix;
      expectText(arg.name + ", 10,000 CJK characters on a new thread", arg.want.apply(whole),
                 onNewThread(() -> arg.call.apply(whole)));
    }
  }

  /** A short text as Java source would write it: quoted, with \\u escapes, cut after 20 characters. */
  private static String shown(String text) {
    StringBuilder out = new StringBuilder("\"");
    for (int i = 0; i < text.length() && i < 20; ++i) {
      char c = text.charAt(i);
      out.append(c >= ' ' && c < 0x7f ? Character.toString(c) : String.format("\\u%04x", (int) c));
    }
    return out.append(text.length() > 20 ? "...\"" : "\"").toString();
  }

  /** A call with a text in one String argument, named as the binding's refusals name it. */
  private static final class InArgument {
    final String method;
    final String name;
    final Function<String, String> call;

    InArgument(String method, String name, Function<String, String> call) {
      this.method = method;
      this.name = name;
      this.call = call;
    }
  }

  /**
   * A text with U+0000 is refused for it, wherever it stands and whatever
   * else the text holds: an unpaired surrogate that the encoder meets first
   * must not change the refusal.
   */
  private static void u0000IsTheRefusalWhateverElseTheTextHolds() {
    InArgument[] arguments = {
      new InArgument("buildSearchUrl", "hubBase", t -> QTune.buildSearchUrl(t, "a")),
      new InArgument("buildSearchUrl", "query", t -> QTune.buildSearchUrl(HUB, t)),
      new InArgument("filterAndSortTracks", "tracksJson", t -> QTune.filterAndSortTracks(t, null, false, null, 0)),
      new InArgument("filterAndSortTracks", "query", t -> QTune.filterAndSortTracks("[]", t, false, null, 0)),
      new InArgument("filterAndSortTracks", "cachedUrlsJson", t -> QTune.filterAndSortTracks("[]", null, true, t, 0)),
    };
    String[] texts = {
      "\u0000", "\u0000[\udc00]", "\u0000\ud83c", "[\u0000\udc00]", "[\udc00\u0000]",
      // The surrogate in a later encoding step than the U+0000.
      "\u0000" + repeat(' ', 5000) + "\udc00",
    };
    for (InArgument arg : arguments) {
      for (String text : texts) {
        expectIllegalMessage(arg.method + " " + arg.name + " " + shown(text),
                             arg.name + " holds U+0000", () -> arg.call.apply(text));
      }
    }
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
    /** As DIRECT_IN_PLACE, at position 1 after a byte that is not part of the text. */
    DIRECT_IN_PLACE_AT_1,
    /** As DIRECT_IN_PLACE, at position 17 after bytes that are not part of the text. */
    DIRECT_IN_PLACE_AT_17,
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
        case DIRECT_IN_PLACE_AT_1:
          return direct(new byte[] {'['}, utf8, new byte[] {0, 'x'}, 1);
        case DIRECT_IN_PLACE_AT_17:
          return direct("{\"tracks\":[1,2],[".getBytes(StandardCharsets.US_ASCII), utf8, new byte[] {0, 'x'}, 17);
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

  /**
   * What a call gives as text: its result, "error: " and the library's
   * message, or "thrown: " and any other exception, so that a call that
   * throws where it should not is one failed check among the others.
   */
  private static String outcome(Supplier<String> call) {
    try {
      return call.get();
    } catch (QTuneException e) {
      return "error: " + e.getMessage();
    } catch (RuntimeException e) {
      return "thrown: " + e;
    }
  }

  /**
   * outcome(call) on a thread of its own. A thread keeps its native block
   * from one call to the next, so a call on a thread that made a larger call
   * before would find room that the call alone might not have been given.
   */
  private static String onNewThread(Supplier<String> call) {
    String[] got = {"thrown: nothing came back"};
    Thread thread = new Thread(() -> {
      try {
        got[0] = outcome(call);
      } catch (Error e) {
        got[0] = "thrown: " + e;
      }
    });
    thread.start();
    try {
      thread.join();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return "thrown: " + e;
    }
    return got[0];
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

  /** A JSON text of exactly n bytes: head, then 'a' up to its length, then tail (all ASCII). */
  private static String ofLength(int n, String head, String tail) {
    return head + repeat('a', n - head.length() - tail.length()) + tail;
  }

  /**
   * Lists in heap buffers are copied into the native block with the query:
   * the block must have room for all of them, past the size every block has
   * at least. Each call on a thread of its own, with no larger block kept
   * from before.
   */
  private static void heapBuffersLargerThanTheSmallestBlock() {
    String small = "[{\"title\":\"x\",\"streamURL\":\"u1\"},{\"title\":\"y\",\"streamURL\":\"u2\"}]";
    for (int n : new int[] {16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 1024 * 1024}) {
      String tracks = ofLength(n, "[{\"title\":\"x\",\"streamURL\":\"u1\"},{\"title\":\"", "\",\"streamURL\":\"u2\"}]");
      String cached = ofLength(n, "[\"u1\",\"", "\"]");
      String[][] calls = {
        // tracks, cached list
        {tracks, null},
        {small, cached},
      };
      for (String[] c : calls) {
        String want = QTune.filterAndSortTracks(c[0], "x", c[1] != null, c[1], SortOrder.TITLE);
        ByteBuffer t = ByteBuffer.wrap(c[0].getBytes(StandardCharsets.UTF_8));
        ByteBuffer u = c[1] == null ? null : ByteBuffer.wrap(c[1].getBytes(StandardCharsets.UTF_8));
        expectText("heap buffers of " + n + " bytes" + (u == null ? " (tracks)" : " (cached list)"), want,
                   onNewThread(() -> new String(QTune.filterAndSortTracksUtf8(t, "x", u != null, u, SortOrder.TITLE),
                                                StandardCharsets.UTF_8)));
      }
    }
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
    Queue<String> faults = new ConcurrentLinkedQueue<>();
    runTogether(threads, id -> {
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

  /**
   * Threads that each make one large call and end, as an app's I/O pool or a
   * thread per request does: what the binding keeps afterwards is within its
   * stated bound by its own count, and memory does not grow with the number of
   * threads that ever called. The first rounds are the warm-up: they bring the
   * JVM's heap, glibc's per-thread arenas and the pool to their working size,
   * none of which grows with threads. The later rounds must add almost nothing
   * to malloc's bytes in use, and to the resident set far less than the 20 MB
   * a thread that a block kept per thread would add. No collection is asked
   * for, and the query matches nothing, so the calls make almost no Java
   * garbage and no collection comes by itself to free what a thread left.
   */
  private static void shortLivedThreadsKeepNoMemory() throws InterruptedException {
    final String list = trackList(20 << 20);
    final byte[] utf8 = list.getBytes(StandardCharsets.UTF_8);
    final String query = "no such track";
    // glibc raises its mapping threshold once a large block is freed; from then
    // on blocks of calls on several threads at once land in per-thread arenas,
    // which keep freed memory up to their trim threshold, so the resident set
    // moves by a few hundred MiB either way while the bytes in use stay put.
    final long allowedInUseGrowth = 16L << 20;
    final long allowedGrowth = 384L << 20;
    QTune.trimMemory();
    Object[][] forms = {
      // form, rounds of warm-up, rounds measured, threads at once in a round
      {"byte[]", 5, 40, 1},
      {"String", 5, 25, 1},
      {"byte[]", 4, 8, 8},
    };
    for (Object[] f : forms) {
      final boolean bytes = f[0].equals("byte[]");
      int warmUp = (Integer) f[1];
      int rounds = warmUp + (Integer) f[2];
      int atOnce = (Integer) f[3];
      final String[] got = new String[rounds * atOnce];
      long rssAfterWarmUp = 0;
      long inUseAfterWarmUp = -1;
      long javaAfterWarmUp = 0;
      for (int round = 0; round < rounds; ++round) {
        if (round == warmUp) {
          rssAfterWarmUp = residentBytes();
          inUseAfterWarmUp = mallocInUse();
          javaAfterWarmUp = Runtime.getRuntime().totalMemory();
        }
        final int base = round * atOnce;
        runTogether(atOnce, id -> got[base + id] = bytes
            ? new String(QTune.filterAndSortTracksUtf8(utf8, query, false, null, 0), StandardCharsets.UTF_8)
            : QTune.filterAndSortTracks(list, query, false, null, 0));
      }
      String wrong = "";
      for (int t = 0; t < got.length && wrong.isEmpty(); ++t) {
        if (!"[]".equals(got[t])) {
          wrong = "thread " + t + " got " + got[t];
        }
      }
      String name = f[0] + " form, " + got.length + " threads, " + atOnce + " at once";
      expect(name + ": every result right", "", wrong);
      long kept = QTune.keptNativeBytes();
      expect(name + ": native bytes kept after the threads ended (" + kept + ") within "
             + QTune.MAX_KEPT_NATIVE_BYTES, true, kept <= QTune.MAX_KEPT_NATIVE_BYTES);
      // The JVM's own threads hold malloc'd memory for a while (a compile
      // running late on a loaded machine), so the bytes in use are the least
      // of a few readings a moment apart; a block kept per thread stays in
      // all of them. The resident set leaves out what the Java heap
      // committed meanwhile, which the collector's sizing decides.
      long inUse = mallocInUse();
      for (int reading = 1; reading < 5 && inUse - inUseAfterWarmUp > allowedInUseGrowth; ++reading) {
        Thread.sleep(200);
        inUse = Math.min(inUse, mallocInUse());
      }
      if (inUseAfterWarmUp >= 0 && inUse >= 0) {
        long grown = inUse - inUseAfterWarmUp;
        expect(name + ": malloc's bytes in use grew by " + (grown >> 20) + " MiB after the warm-up, at most "
               + (allowedInUseGrowth >> 20) + " MiB", true, grown <= allowedInUseGrowth);
      }
      long rssAfter = residentBytes();
      if (rssAfterWarmUp > 0 && rssAfter > 0) {
        long javaGrowth = Math.max(0, Runtime.getRuntime().totalMemory() - javaAfterWarmUp);
        long grown = rssAfter - rssAfterWarmUp - javaGrowth;
        expect(name + ": resident memory grew by " + (grown >> 20) + " MiB after the warm-up (the Java heap's "
               + (javaGrowth >> 20) + " MiB left out), at most " + (allowedGrowth >> 20) + " MiB", true,
               grown <= allowedGrowth);
      }
    }
    QTune.trimMemory();
    expect("nothing kept after trimMemory", 0L, QTune.keptNativeBytes());
  }

  /** A track list of about the given number of UTF-8 bytes, some of its text beyond Latin-1. */
  private static String trackList(int bytes) {
    StringBuilder s = new StringBuilder(bytes + 200).append('[');
    for (int i = 0; s.length() < bytes; ++i) {
      s.append(i == 0 ? "" : ",").append("{\"title\":\"Track ").append(i).append(" caf\u00e9\",\"artist\":\"Artist ")
          .append(i % 97).append("\",\"streamURL\":\"u").append(i).append("\",\"duration\":").append(i % 600).append('}');
    }
    return s.append(']').toString();
  }

  /** The fields of glibc's struct mallinfo2, each a size_t. */
  @com.sun.jna.Structure.FieldOrder({"arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                                     "uordblks", "fordblks", "keepcost"})
  public static final class MallInfo2 extends com.sun.jna.Structure implements com.sun.jna.Structure.ByValue {
    public com.sun.jna.NativeLong arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks,
        keepcost;
  }

  /**
   * The bytes the process's malloc has handed out and not had back (glibc's
   * mallinfo2: small blocks in use plus mapped ones); -1 where the C library has
   * no mallinfo2. Unlike the resident set, it leaves out what the allocator
   * keeps free for later.
   */
  private static long mallocInUse() {
    try {
      com.sun.jna.Function f = com.sun.jna.NativeLibrary.getInstance("c").getFunction("mallinfo2");
      MallInfo2 m = (MallInfo2) f.invoke(MallInfo2.class, new Object[0]);
      return m.uordblks.longValue() + m.hblkhd.longValue();
    } catch (UnsatisfiedLinkError e) {
      return -1;
    }
  }

  /** The process's resident set in bytes, from /proc; 0 where it cannot be read. */
  private static long residentBytes() {
    try {
      for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status"))) {
        if (line.startsWith("VmRSS:")) {
          return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
        }
      }
    } catch (java.io.IOException | NumberFormatException e) {
      return 0;
    }
    return 0;
  }

  /**
   * Sixteen threads at once, each with a list of its own size and content:
   * a block lent to one call is never another's, so every output is its own
   * input's, byte for byte.
   */
  private static void sixteenThreadsWithListsOfTheirOwn() throws InterruptedException {
    final int threads = 16;
    final String[] lists = new String[threads];
    final String[] wants = new String[threads];
    for (int t = 0; t < threads; ++t) {
      lists[t] = trackList(4096 + t * 60000);
      wants[t] = QTune.filterAndSortTracks(lists[t], "caf\u00e9", false, "[\"u3\"]", SortOrder.TITLE);
    }
    Queue<String> faults = new ConcurrentLinkedQueue<>();
    runTogether(threads, id -> {
      byte[] utf8 = lists[id].getBytes(StandardCharsets.UTF_8);
      for (int i = 0; i < 30 && faults.size() < 10; ++i) {
        String got = i % 2 == 0
            ? QTune.filterAndSortTracks(lists[id], "caf\u00e9", false, "[\"u3\"]", SortOrder.TITLE)
            : new String(QTune.filterAndSortTracksUtf8(utf8, "caf\u00e9", false,
                                                       "[\"u3\"]".getBytes(StandardCharsets.UTF_8),
                                                       SortOrder.TITLE.code()), StandardCharsets.UTF_8);
        if (!wants[id].equals(got)) {
          faults.add("thread " + id + ", call " + i + ": " + got.length() + " chars, expected " + wants[id].length());
        }
      }
    });
    expect("16 threads with lists of their own, outputs byte for byte", "[]", faults.toString());
    expect("native bytes kept after 16 threads within the bound", true,
           QTune.keptNativeBytes() <= QTune.MAX_KEPT_NATIVE_BYTES);
  }

  /** Runs body(0) to body(threads - 1), each on a new thread, all let go at once; returns when all have ended. */
  private static void runTogether(int threads, IntConsumer body) throws InterruptedException {
    CountDownLatch start = new CountDownLatch(1);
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
        body.accept(id);
      });
      pool.add(thread);
      thread.start();
    }
    start.countDown();
    for (Thread thread : pool) {
      thread.join();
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

  /** As expect for long texts: a failure shows where the two first differ, not the whole texts. */
  private static void expectText(String name, String expected, String actual) {
    if (expected.equals(actual)) {
      ++passed;
      return;
    }
    int at = 0;
    while (at < expected.length() && at < actual.length() && expected.charAt(at) == actual.charAt(at)) {
      ++at;
    }
    ++failed;
    System.out.println("FAIL " + name + ": " + expected.length() + " chars expected, " + actual.length()
                       + " got, first different at " + at + ":\n  expected <" + around(expected, at)
                       + ">\n  but got  <" + around(actual, at) + ">");
  }

  private static String around(String text, int at) {
    int from = Math.max(0, at - 20);
    int to = Math.min(text.length(), at + 100);
    return (from > 0 ? "..." : "") + text.substring(from, to) + (to < text.length() ? "..." : "");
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
      String message = String.valueOf(e.getMessage());
      if (message.startsWith(messageStart)) {
        ++passed;
      } else {
        ++failed;
        System.out.println("FAIL " + name + ": expected a message starting \"" + messageStart + "\" but got \""
                           + message + "\"");
      }
    } catch (RuntimeException e) {
      ++failed;
      System.out.println("FAIL " + name + ": expected IllegalArgumentException but got " + e);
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
