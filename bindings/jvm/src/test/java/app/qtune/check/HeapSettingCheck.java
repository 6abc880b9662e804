package app.qtune.check;

import app.qtune.QTune;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * QTune.keepFreedBlocks and QTune.trimMemory, as an app uses them: once at the
 * start, then calls on a large list, then a trim. Changes the heap of the
 * whole process, so it runs after every other check.
 *
 * <p>System property qtune.test.heap: the allocator the JVM runs with, told
 * by how the test was started and not by the binding: "glibc" (as it comes),
 * "scudo" (preloaded), or "other" (one the binding does not know).
 */
final class HeapSettingCheck {
  /** The checks' reporting: QTuneCheck's expect. */
  interface Expectation {
    void expect(String name, Object expected, Object actual);
  }

  // The list's values (about 45 MB) pass glibc's largest mmap threshold (32
  // MiB), so without the setting every call maps them afresh with glibc as
  // well as with scudo; and they fit the 64 MiB heap glibc gives a thread
  // other than the first, past which nothing keeps them.
  private static final int LIST_BYTES = 16 << 20;
  private static final long KEEP = 256L << 20;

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
    // heap's.
    QTune.trimMemory();
    long rssBefore = residentBytes();
    String query = queries[2];
    byte[] none = want[2 * orders.length];
    boolean right = true;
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
    e.expect("steady loop's results", true, right);

    if (rssBefore <= 0 || faultsBefore < 0) {
      return;  // no /proc: nothing to measure by
    }
    long listPages = list.length / 4096;
    long mib = 1 << 20;
    if (!known) {
      return;  // what an allocator the binding does not know keeps is its own affair
    }
    // Without the setting every call faults in its text copy and its values
    // anew: more pages than the list has. With it, nearly none.
    e.expect("with " + heap + ", minor faults per call (" + faultsPerCall + ") under 1/50 of the list's "
             + listPages + " pages", true, faultsPerCall < listPages / 50);
    // The kept blocks: at least the library's copy of the list and its values.
    e.expect("with " + heap + ", resident memory after the last call (" + (rssAfterLast - rssBefore) / mib
             + " MiB over before the first) holds at least twice the list's " + list.length / mib + " MiB",
             true, rssAfterLast - rssBefore >= 2L * list.length);
    // trimMemory gives them back: this thread's heap is as it was.
    e.expect("with " + heap + ", resident memory after trimMemory (" + (rssAfterTrim - rssBefore) / mib
             + " MiB over before the first call) within 10 MiB of before", true,
             rssAfterTrim - rssBefore <= 10 * mib);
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
