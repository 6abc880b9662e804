package app.qtune.bench;

import app.qtune.QTune;
import app.qtune.SortOrder;
import app.qtune.TypeAhead;

import com.sun.jna.NativeLibrary;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * Times one case of the binding in this JVM, the way an app calls it: from
 * the Java values it holds to the Java value it gets back. scripts/bench-jvm.sh
 * starts one JVM per case, size, form and round (a fork) and prints the
 * table; the native call from C is measured there by bench/qtune_host_bench
 * in the same run.
 *
 * <pre>
 *   QTuneBench --inputs=DIR --tracks=N --case=NAME --form=FORM
 *              [--warmup-time=S] [--warmup-calls=N] [--min-time=S] [--min-calls=N]
 *              [--as-android=1] [--keep-freed=BYTES]
 * </pre>
 *
 * <p>DIR holds the inputs that {@code qtune_bench --qtune_write_inputs=DIR}
 * writes (tracks-N.json, cached-N.json, unified-N.json); reading them is not
 * timed. The cases are those of qtune_host_bench of the same name, and the
 * typing cases (typing_blue_harbor, typing_an, typing_backspace): a query
 * typed a key at a time, by artist, each call the keystrokes of one query.
 * FORM:
 * <ul>
 *   <li>{@code string}: String arguments, a String result;
 *   <li>{@code bytes}: byte[] arguments (the query stays a String), a byte[] result;
 *   <li>{@code buffer}: direct ByteBuffer arguments, each with a 0 byte after
 *       its limit, so that the library reads it in place; a byte[] result;
 *   <li>{@code codec}: no call; the JDK's plain String.getBytes of the
 *       arguments and a new String of the result's bytes, the conversions
 *       done the obvious way, for comparison with the String form.
 * </ul>
 *
 * <p>The C heap, set before the inputs are read, as an app's process has it
 * before its first call: --as-android=1 sets scudo's largest kept block to
 * Android's 2 MiB ({@code mallopt(M_CACHE_SIZE_MAX)}, bionic's -201, called
 * through JNA; for scudo preloaded, whose standalone default is smaller);
 * --keep-freed=BYTES then calls {@code QTune.keepFreedBlocks(BYTES)}. Either
 * refused exits 2.
 *
 * <p>The JVM warms up for --warmup-time seconds and at least --warmup-calls
 * calls (default 2 s and 20), long enough for the JIT's final tier, then times
 * calls one by one with System.nanoTime until at least --min-calls calls
 * (default 5) and --min-time seconds (default 1) are done. It prints one line
 * of key=value fields: case, tracks, form, warmup_calls, calls, median_s,
 * min_s, max_s, minflt_per_call (minor page faults of the whole JVM over the
 * timed calls, per call; -1 where /proc/self/stat cannot be read),
 * result_bytes (the UTF-8 length of the result), sink.
 *
 * <p>Dead code: every result is consumed. Its length and one element from its
 * middle go into a volatile field, which is printed at the end, so neither the
 * call nor the building of the result can be left out by the JIT; the native
 * call itself is opaque to it in any case. The consumption is outside the
 * timed interval.
 */
public final class QTuneBench {
  private QTuneBench() {}

  private static volatile long sink;

  /** bionic's and scudo's mallopt option for the largest cached block, and Android's own value of it. */
  private static final int M_CACHE_SIZE_MAX = -201;
  private static final int ANDROID_CACHE_SIZE_MAX = 2 << 20;

  /** A case: the filter's arguments, or the normaliser. */
  private static final class Case {
    final String name;
    final String query;
    final boolean withCached;
    final boolean downloadedOnly;
    final int sortCode;
    final boolean normalize;

    Case(String name, String query, boolean withCached, boolean downloadedOnly, int sortCode, boolean normalize) {
      this.name = name;
      this.query = query;
      this.withCached = withCached;
      this.downloadedOnly = downloadedOnly;
      this.sortCode = sortCode;
      this.normalize = normalize;
    }
  }

  private static final Case[] CASES = {
    new Case("all_order0", null, false, false, 0, false),
    new Case("all_order1", null, false, false, 1, false),
    new Case("all_order2", null, false, false, 2, false),
    new Case("all_order3", null, false, false, 3, false),
    new Case("all_order4", null, false, false, 4, false),
    new Case("all_order5", null, false, false, 5, false),
    new Case("query_an_order0", "an", false, false, 0, false),
    new Case("query_an_order1", "an", false, false, 1, false),
    new Case("cached_order0", null, true, false, 0, false),
    new Case("downloaded_order5", null, true, true, 5, false),
    new Case("downloaded_order0", null, true, true, 0, false),
    new Case("normalize", null, false, false, 0, true),
  };

  /**
   * The typing cases: the text typed, "\b" a backspace; each keystroke's query
   * is filtered by artist, as the list a search screen shows.
   */
  private static final String[][] TYPED = {
    {"typing_blue_harbor", "blue harbor"},
    {"typing_an", "an"},
    // A slip undone and the letter typed again.
    {"typing_backspace", "blue h\bharbor"},
  };

  /** The largest TypeAhead.keptBytes() over the keystrokes of the last typing call. */
  private static long keptMax = -1;

  /** One timed call of a form: returns what the app gets back. */
  private interface Call {
    Object run();
  }

  public static void main(String[] args) throws IOException {
    String inputs = null;
    String caseName = null;
    String form = null;
    int tracks = 0;
    double warmupTime = 2;
    int warmupCalls = 20;
    double minTime = 1;
    int minCalls = 5;
    boolean asAndroid = false;
    long keepFreed = 0;
    for (String arg : args) {
      int eq = arg.indexOf('=');
      String name = eq < 0 ? arg : arg.substring(0, eq);
      String value = eq < 0 ? "" : arg.substring(eq + 1);
      switch (name) {
        case "--inputs": inputs = value; break;
        case "--tracks": tracks = Integer.parseInt(value); break;
        case "--case": caseName = value; break;
        case "--form": form = value; break;
        case "--warmup-time": warmupTime = Double.parseDouble(value); break;
        case "--warmup-calls": warmupCalls = Integer.parseInt(value); break;
        case "--min-time": minTime = Double.parseDouble(value); break;
        case "--min-calls": minCalls = Integer.parseInt(value); break;
        case "--as-android": asAndroid = value.equals("1"); break;
        case "--keep-freed": keepFreed = Long.parseLong(value); break;
        default:
          System.err.println("QTuneBench: unknown argument '" + arg + "'");
          System.exit(2);
      }
    }
    Case c = null;
    for (Case k : CASES) {
      if (k.name.equals(caseName)) {
        c = k;
      }
    }
    String[] keystrokes = keystrokes(caseName);
    if (keystrokes != null) {
      c = new Case(caseName, null, false, false, SortOrder.ARTIST.code(), false);
    }
    if (inputs == null || tracks <= 0 || c == null || form == null) {
      System.err.println("QTuneBench: needs --inputs=DIR, --tracks=N, --case=NAME (a qtune_host_bench case) and --form=FORM");
      System.exit(2);
    }

    if (asAndroid && NativeLibrary.getProcess().getFunction("mallopt")
                         .invokeInt(new Object[] {M_CACHE_SIZE_MAX, ANDROID_CACHE_SIZE_MAX}) != 1) {
      System.err.println("QTuneBench: mallopt(M_CACHE_SIZE_MAX, 2 MiB) refused (--as-android=1 needs scudo)");
      System.exit(2);
    }
    if (keepFreed > 0 && !QTune.keepFreedBlocks(keepFreed)) {
      System.err.println("QTuneBench: QTune.keepFreedBlocks(" + keepFreed + ") refused");
      System.exit(2);
    }

    byte[] main = read(inputs, (c.normalize ? "unified-" : "tracks-") + tracks + ".json");
    byte[] cached = c.withCached ? read(inputs, "cached-" + tracks + ".json") : null;
    Call call = keystrokes != null ? typingCall(form, keystrokes, main, c.sortCode) : call(c, form, main, cached);
    if (call == null) {
      System.err.println("QTuneBench: unknown --form '" + form + "' (string, bytes, buffer or codec; "
                         + "for typing: string, bytes, string-typeahead or bytes-typeahead)");
      System.exit(2);
    }

    long warmupStart = System.nanoTime();
    int warmed = 0;
    while (warmed < warmupCalls || System.nanoTime() - warmupStart < warmupTime * 1e9) {
      consume(call.run());
      ++warmed;
    }
    List<Long> times = new ArrayList<>();
    long total = 0;
    long faultsBefore = minorFaults();
    Object last = null;
    while (times.size() < minCalls || total < minTime * 1e9) {
      long t0 = System.nanoTime();
      Object result = call.run();
      long t = System.nanoTime() - t0;
      consume(result);
      last = result;
      times.add(t);
      total += t;
    }
    long faults = minorFaults() - faultsBefore;
    Collections.sort(times);
    int mid = times.size() / 2;
    double median = times.size() % 2 != 0 ? times.get(mid) : (times.get(mid - 1) + times.get(mid)) / 2.0;
    System.out.printf(
        "case=%s tracks=%d form=%s warmup_calls=%d calls=%d median_s=%.9g min_s=%.9g max_s=%.9g minflt_per_call=%.6g result_bytes=%d list_bytes=%d kept_max_bytes=%d sink=%d%n",
        c.name, tracks, form, warmed, times.size(), median / 1e9, times.get(0) / 1e9,
        times.get(times.size() - 1) / 1e9, faultsBefore < 0 ? -1.0 : (double) faults / times.size(),
        utf8Length(last), main.length, keptMax, sink);
  }

  private static Call call(Case c, String form, byte[] main, byte[] cached) {
    switch (form) {
      case "string": {
        String text = new String(main, StandardCharsets.UTF_8);
        String cachedText = cached == null ? null : new String(cached, StandardCharsets.UTF_8);
        if (c.normalize) {
          return () -> QTune.normalizeUnifiedResults(text);
        }
        return () -> QTune.filterAndSortTracks(text, c.query, c.downloadedOnly, cachedText, c.sortCode);
      }
      case "bytes":
        if (c.normalize) {
          return () -> QTune.normalizeUnifiedResultsUtf8(main);
        }
        return () -> QTune.filterAndSortTracksUtf8(main, c.query, c.downloadedOnly, cached, c.sortCode);
      case "buffer": {
        ByteBuffer text = direct(main);
        ByteBuffer cachedText = cached == null ? null : direct(cached);
        if (c.normalize) {
          return () -> QTune.normalizeUnifiedResultsUtf8(text);
        }
        return () -> QTune.filterAndSortTracksUtf8(text, c.query, c.downloadedOnly, cachedText, c.sortCode);
      }
      case "codec": {
        // The result's bytes, as the library gives them, made once.
        String text = new String(main, StandardCharsets.UTF_8);
        String cachedText = cached == null ? null : new String(cached, StandardCharsets.UTF_8);
        byte[] result =
            c.normalize
                ? QTune.normalizeUnifiedResultsUtf8(main)
                : QTune.filterAndSortTracksUtf8(main, c.query, c.downloadedOnly, cached, c.sortCode);
        return () -> {
          sink += text.getBytes(StandardCharsets.UTF_8).length;
          if (cachedText != null) {
            sink += cachedText.getBytes(StandardCharsets.UTF_8).length;
          }
          return new String(result, StandardCharsets.UTF_8);
        };
      }
      default:
        return null;
    }
  }

  /** Each keystroke's query of a typing case, or null for another case. */
  private static String[] keystrokes(String caseName) {
    for (String[] t : TYPED) {
      if (t[0].equals(caseName)) {
        List<String> queries = new ArrayList<>();
        StringBuilder query = new StringBuilder();
        for (char key : t[1].toCharArray()) {
          if (key == '\b') {
            query.setLength(query.length() - 1);
          } else {
            query.append(key);
          }
          queries.add(query.toString());
        }
        return queries.toArray(new String[0]);
      }
    }
    return null;
  }

  /**
   * A typed query: one call on the whole list per keystroke (string, bytes),
   * or one TypeAhead made when typing starts (string-typeahead,
   * bytes-typeahead). Each returns the last keystroke's result; every
   * keystroke's result of the TypeAhead forms is first checked against the
   * whole-list call's bytes.
   */
  private static Call typingCall(String form, String[] keystrokes, byte[] main, int sortCode) {
    String text = new String(main, StandardCharsets.UTF_8);
    switch (form) {
      case "string":
        return () -> {
          String result = null;
          for (String q : keystrokes) {
            result = QTune.filterAndSortTracks(text, q, false, null, sortCode);
          }
          return result;
        };
      case "bytes":
        return () -> {
          byte[] result = null;
          for (String q : keystrokes) {
            result = QTune.filterAndSortTracksUtf8(main, q, false, null, sortCode);
          }
          return result;
        };
      case "string-typeahead":
      case "bytes-typeahead": {
        boolean strings = form.startsWith("string");
        TypeAhead check = new TypeAhead(main, null, false);
        for (String q : keystrokes) {
          if (!Arrays.equals(check.filterUtf8(q, sortCode), QTune.filterAndSortTracksUtf8(main, q, false, null, sortCode))) {
            System.err.println("QTuneBench: TypeAhead's result for \"" + q + "\" differs from the whole list's");
            System.exit(1);
          }
        }
        return () -> {
          TypeAhead typeAhead = strings ? new TypeAhead(text, null, false) : new TypeAhead(main, null, false);
          Object result = null;
          keptMax = 0;
          for (String q : keystrokes) {
            result = strings ? typeAhead.filter(q, sortCode) : typeAhead.filterUtf8(q, sortCode);
            keptMax = Math.max(keptMax, typeAhead.keptBytes());
          }
          return result;
        };
      }
      default:
        return null;
    }
  }

  /** A direct buffer holding the text, with a 0 byte after its limit. */
  private static ByteBuffer direct(byte[] text) {
    ByteBuffer buffer = ByteBuffer.allocateDirect(text.length + 1);
    buffer.put(text).put((byte) 0).flip();
    buffer.limit(text.length);
    return buffer;
  }

  private static void consume(Object result) {
    if (result instanceof String) {
      String s = (String) result;
      sink += s.length() + (s.isEmpty() ? 0 : s.charAt(s.length() / 2));
    } else {
      byte[] b = (byte[]) result;
      sink += b.length + (b.length == 0 ? 0 : b[b.length / 2]);
    }
  }

  private static long utf8Length(Object result) {
    return result instanceof String ? ((String) result).getBytes(StandardCharsets.UTF_8).length : ((byte[]) result).length;
  }

  /** The process's minor page faults so far (Linux: /proc/self/stat), or -1. */
  private static long minorFaults() {
    try {
      String stat = new String(Files.readAllBytes(Paths.get("/proc/self/stat")), StandardCharsets.US_ASCII);
      // The fields after the command name, which is in parentheses: minflt is the 8th.
      String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
      return Long.parseLong(fields[7]);
    } catch (IOException | RuntimeException e) {
      return -1;
    }
  }

  private static byte[] read(String dir, String name) throws IOException {
    return Files.readAllBytes(Paths.get(dir, name));
  }
}
