package app.qtune.check;

import app.qtune.QTune;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * QTune.keepFreedBlocks and QTune.trimMemory, as an app uses them: once at the
 * start, then calls on a large list, then a trim. It runs in a JVM of its own
 * (main), for two reasons: the setting changes the heap of the whole process,
 * which QTuneCheck's memory checks must see as it comes; and what the process
 * freed before the setting decides whether scudo can take it. scudo's
 * releases before its cache became LRU-ordered (clang 14's, for one) never
 * evict from a full cache of freed blocks (32 by default): once it has been
 * full five times, only blocks that a call of their exact size takes out again
 * make room. So in a process whose other threads had freed large blocks of
 * other sizes beforehand (QTuneCheck's many-thread checks, more so on a
 * loaded machine), the setting was taken and then kept nothing.
 *
 * <p>System property qtune.test.heap: the allocator the JVM runs with, told
 * by how the test was started and not by the binding: "glibc" (as it comes),
 * "scudo" (preloaded), or "other" (one the binding does not know).
 */
final class HeapSettingCheck {
  /** The checks' reporting. */
  interface Expectation {
    void expect(String name, Object expected, Object actual);
  }

  public static void main(String[] args) {
    final int[] passedFailed = new int[2];
    run((name, expected, actual) -> {
      if (expected.equals(actual)) {
        ++passedFailed[0];
      } else {
        ++passedFailed[1];
        System.out.println("FAIL " + name + ":\n  expected <" + expected + ">\n  but got  <" + actual + ">");
      }
    });
    System.out.println(passedFailed[0] + " passed, " + passedFailed[1] + " failed");
    System.exit(passedFailed[1] == 0 ? 0 : 1);
  }

  // The list's values (about 45 MB) pass glibc's largest mmap threshold (32
  // MiB), so without the setting every call maps them afresh with glibc as
  // well as with scudo; and they fit the 64 MiB heap glibc gives a thread
  // other than the first, past which nothing keeps them.
  private static final int LIST_BYTES = 16 << 20;
  private static final long KEEP = 256L << 20;
  /** Rounds of the steady loop, at most, for its figures' best. */
  private static final int ATTEMPTS = 5;

  private HeapSettingCheck() {}

  static void run(Expectation e) {
    String heap = System.getProperty("qtune.test.heap", "");
    if (!heap.equals("glibc") && !heap.equals("scudo") && !heap.equals("other")) {
      e.expect("-Dqtune.test.heap names the allocator (glibc, scudo or other)", "glibc, scudo or other", heap);
      return;
    }
    boolean known = !heap.equals("other");

    for (long bad : new long[] {0, -1, Long.MIN_VALUE}) {
      String got;
      try {
        got = "returned " + QTune.keepFreedBlocks(bad);
      } catch (IllegalArgumentException ex) {
        got = "refused";
      }
      e.expect("keepFreedBlocks(" + bad + ")", "refused", got);
    }

    byte[] list = trackList(LIST_BYTES).getBytes(StandardCharsets.UTF_8);
    String[] queries = {null, "Artist 7 ", "no such track"};
    int[] orders = {0, 2, 3};
    byte[][] want = new byte[queries.length * orders.length][];
    for (int q = 0; q < queries.length; ++q) {
      for (int o = 0; o < orders.length; ++o) {
        want[q * orders.length + o] = QTune.filterAndSortTracksUtf8(list, queries[q], false, null, orders[o]);
      }
    }

    e.expect("keepFreedBlocks(256 MiB) taken with " + heap, known, QTune.keepFreedBlocks(KEEP));
    // A second call sets the same again and is taken the same.
    e.expect("keepFreedBlocks(256 MiB) again with " + heap, known, QTune.keepFreedBlocks(KEEP));

    for (int round = 0; round < 2; ++round) {
      StringBuilder wrong = new StringBuilder();
      for (int q = 0; q < queries.length; ++q) {
        for (int o = 0; o < orders.length; ++o) {
          byte[] got = QTune.filterAndSortTracksUtf8(list, queries[q], false, null, orders[o]);
          if (!java.util.Arrays.equals(want[q * orders.length + o], got)) {
            wrong.append(" query=").append(queries[q]).append(" order=").append(orders[o]);
          }
        }
      }
      e.expect("calls after keepFreedBlocks give what they gave before, round " + round, "", wrong.toString());
    }

    // The steady loop of one search on the list, its result small, so that
    // the Java heap neither grows nor faults: what pages come in are the C
    // heap's. The process's other threads (the JIT's compilers, the
    // collector) fault pages in and grow the resident set too, more so on a
    // loaded machine, where the JIT is late; so each figure is the best of up
    // to ATTEMPTS rounds, and the resident set leaves out what the Java heap
    // committed meanwhile. Without the setting, or without the trim, every
    // round is off by far more than the bounds allow: each call faults in
    // more pages than the list has, and the kept blocks are over 60 MiB.
    String query = queries[2];
    byte[] none = want[2 * orders.length];
    boolean right = true;
    long listPages = list.length / 4096;
    long mib = 1 << 20;
    long faultBound = listPages / 50;
    long trimBound = 10 * mib;
    long bestFaults = Long.MAX_VALUE;
    long bestKept = Long.MIN_VALUE;
    long bestTrimmed = Long.MAX_VALUE;
    boolean measured = true;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      QTune.trimMemory();
      long rssBefore = residentBytes();
      long javaBefore = Runtime.getRuntime().totalMemory();
      for (int i = 0; i < 2; ++i) {
        right &= java.util.Arrays.equals(none, QTune.filterAndSortTracksUtf8(list, query, false, null, 0));
      }
      int calls = 8;
      long faultsBefore = minorFaults();
      for (int i = 0; i < calls; ++i) {
        right &= java.util.Arrays.equals(none, QTune.filterAndSortTracksUtf8(list, query, false, null, 0));
      }
      long faultsPerCall = (minorFaults() - faultsBefore) / calls;
      long rssAfterLast = residentBytes();
      QTune.trimMemory();
      long rssAfterTrim = residentBytes();
      long javaGrowth = Math.max(0, Runtime.getRuntime().totalMemory() - javaBefore);
      if (rssBefore <= 0 || faultsBefore < 0) {
        measured = false;  // no /proc: nothing to measure by
        break;
      }
      bestFaults = Math.min(bestFaults, faultsPerCall);
      bestKept = Math.max(bestKept, rssAfterLast - rssBefore);
      bestTrimmed = Math.min(bestTrimmed, rssAfterTrim - rssBefore - javaGrowth);
      if (bestFaults < faultBound && bestKept >= 2L * list.length && bestTrimmed <= trimBound) {
        break;
      }
    }
    e.expect("steady loop's results", true, right);

    if (!measured || !known) {
      return;  // what an allocator the binding does not know keeps is its own affair
    }
    // Without the setting every call faults in its text copy and its values
    // anew: more pages than the list has. With it, nearly none.
    e.expect("with " + heap + ", minor faults per call (" + bestFaults + ", the least of up to " + ATTEMPTS
             + " rounds) under 1/50 of the list's " + listPages + " pages", true, bestFaults < faultBound);
    // The kept blocks: at least the library's copy of the list and its values.
    e.expect("with " + heap + ", resident memory after the last call (" + bestKept / mib
             + " MiB over before the first, the most of up to " + ATTEMPTS + " rounds) holds at least twice the list's "
             + list.length / mib + " MiB", true, bestKept >= 2L * list.length);
    // trimMemory gives them back: this thread's heap is as it was.
    e.expect("with " + heap + ", resident memory after trimMemory (" + bestTrimmed / mib
             + " MiB over before the first call, the Java heap's growth left out, the least of up to " + ATTEMPTS
             + " rounds) within 10 MiB of before", true, bestTrimmed <= trimBound);
  }

  /** A track list of about the given number of UTF-8 bytes, some of its text beyond Latin-1. */
  private static String trackList(int bytes) {
    StringBuilder s = new StringBuilder(bytes + 200).append('[');
    for (int i = 0; s.length() < bytes; ++i) {
      s.append(i == 0 ? "" : ",").append("{\"title\":\"Track ").append(i).append(" caf\u00e9\",\"artist\":\"Artist ")
          .append(i % 97).append(" \",\"streamURL\":\"u").append(i).append("\",\"duration\":").append(i % 600)
          .append(",\"publishTimestamp\":").append(i * 7919L % 100000).append('}');
    }
    return s.append(']').toString();
  }

  /** The process's resident set in bytes (VmRSS), or 0 where /proc cannot be read. */
  private static long residentBytes() {
    try {
      for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
        if (line.startsWith("VmRSS:")) {
          return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
        }
      }
    } catch (IOException | NumberFormatException ex) {
      return 0;
    }
    return 0;
  }

  /** The process's minor page faults so far (/proc/self/stat), or -1. */
  private static long minorFaults() {
    try {
      String stat = new String(Files.readAllBytes(Paths.get("/proc/self/stat")), StandardCharsets.US_ASCII);
      // After the command name, in parentheses, minflt is the 8th field.
      return Long.parseLong(stat.substring(stat.lastIndexOf(')') + 2).split(" ")[7]);
    } catch (IOException | RuntimeException ex) {
      return -1;
    }
  }
}
