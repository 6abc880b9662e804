package app.qtune;

import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Platform;
import com.sun.jna.Pointer;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;

/**
 * The qtune library (libhalvern-melodane-search-client.so) seen from Java,
 * through JNA's direct mapping.
 *
 * <p>Every method may be called from any number of threads at once. A call
 * that the library rejects throws {@link QTuneException} with the library's
 * message, read on the calling thread right after the call. The native result
 * is copied and released before the method returns.
 *
 * <p>Two forms of the JSON operations:
 * <ul>
 *   <li>{@code String} in, {@code String} out. Texts go to the library as
 *       UTF-8 and come back as Java strings. Converting between a Java string
 *       and UTF-8 is work of its own, in the JDK, about as long as the
 *       library's call for text that is not all Latin-1.
 *   <li>UTF-8 in ({@code byte[]} or {@link ByteBuffer}), {@code byte[]} of
 *       UTF-8 out: {@link #filterAndSortTracksUtf8} and
 *       {@link #normalizeUnifiedResultsUtf8}. For a host that holds the JSON
 *       as bytes already (an HTTP response body, a file, a cache) and hands
 *       the result on as bytes or parses it from bytes: nothing is converted,
 *       and a direct buffer is read where it lies. Both forms give the same
 *       results for the same text.
 * </ul>
 *
 * <p>Arguments that the library takes as NUL-terminated texts (everything but
 * the response given to the normaliser) cannot hold the character U+0000, or
 * a 0 byte in the UTF-8 forms: the library would see the text end there and
 * work on a shorter one, so such an argument is refused with
 * {@link IllegalArgumentException}. No valid JSON text holds a raw U+0000
 * (inside strings it must be written {@code \u0000}), so no valid input is
 * lost. A string with an unpaired surrogate has no UTF-8 form and is refused
 * the same way. The UTF-8 forms pass the bytes as they are: the library works
 * on bytes.
 *
 * <p>The library is loaded on first use by the name
 * "halvern-melodane-search-client" from {@code jna.library.path} or the
 * system's library path; the system property {@code qtune.library} may name
 * another file or path. The C library's strlen is bound as well.
 */
public final class QTune {
  private QTune() {}

  /** The library's functions, bound by name. Every returned text is a Pointer so that it can be freed. */
  private static final class Lib {
    static final NativeLibrary LIBRARY =
        NativeLibrary.getInstance(System.getProperty("qtune.library", "halvern-melodane-search-client"));

    static {
      Native.register(Lib.class, LIBRARY);
    }

    private Lib() {}

    static native Pointer qtune_version();

    static native int qtune_abi_version();

    static native Pointer qtune_last_error();

    static native void qtune_free(Pointer ptr);

    static native Pointer qtune_build_search_url(Pointer hubBase, Pointer query);

    static native Pointer qtune_filter_and_sort_tracks_json(
        Pointer tracksJson, Pointer query, int downloadedOnly, Pointer cachedUrlsJson, int sortOrder);

    static native int qtune_selftest();
  }

  // Direct mapping passes a Java long or int as exactly that C type, so each
  // function with a size_t is bound twice, once per width, and the width of
  // the platform picks one.
  private static final boolean SIZE_T_64 = Native.SIZE_T_SIZE == 8;

  private static final class Lib64 {
    static {
      Native.register(Lib64.class, Lib.LIBRARY);
    }

    private Lib64() {}

    static native Pointer qtune_normalize_unified_results_json(Pointer rawJson, long len);
  }

  private static final class Lib32 {
    static {
      Native.register(Lib32.class, Lib.LIBRARY);
    }

    private Lib32() {}

    static native Pointer qtune_normalize_unified_results_json(Pointer rawJson, int len);
  }

  /** The C library's strlen, for a pass over native memory at its speed. */
  private static final class LibC64 {
    static {
      Native.register(LibC64.class, NativeLibrary.getInstance(Platform.C_LIBRARY_NAME));
    }

    private LibC64() {}

    static native long strlen(Pointer text);
  }

  private static final class LibC32 {
    static {
      Native.register(LibC32.class, NativeLibrary.getInstance(Platform.C_LIBRARY_NAME));
    }

    private LibC32() {}

    static native int strlen(Pointer text);
  }

  private static Pointer normalize(Pointer rawJson, long length) {
    return SIZE_T_64
        ? Lib64.qtune_normalize_unified_results_json(rawJson, length)
        : Lib32.qtune_normalize_unified_results_json(rawJson, (int) length);
  }

  private static long strlen(Pointer text) {
    return SIZE_T_64 ? LibC64.strlen(text) : LibC32.strlen(text) & 0xFFFFFFFFL;
  }

  /** The library's version text, "1.0.0". */
  public static String version() {
    return new String(bytes(Lib.qtune_version()), StandardCharsets.UTF_8);
  }

  /** The library's interface level, 1. */
  public static int abiVersion() {
    return Lib.qtune_abi_version();
  }

  /**
   * The hub search URL "&lt;base&gt;/search/api?q=&lt;query&gt;&amp;format=json".
   *
   * @param hubBase the hub origin; null or "" for the library's default
   * @param query the user's query; leading whitespace is skipped, the rest is
   *     percent-encoded byte by byte of its UTF-8 form
   * @throws QTuneException "null query" (query is null), "empty query" (only
   *     whitespace), "out of memory"
   */
  public static String buildSearchUrl(String hubBase, String query) {
    Pointer result;
    try (CTexts texts = new CTexts(hubBase, query)) {
      Pointer basePtr = texts.put(hubBase, "hubBase");
      Pointer queryPtr = texts.put(query, "query");
      result = Lib.qtune_build_search_url(basePtr, queryPtr);
    }
    if (result == null) {
      // Out of memory leaves the thread's previous message in place, so the
      // text counts only when it is the one this query can get.
      String error = lastError();
      boolean fits =
          query == null ? error.equals("null query") : error.equals("empty query") && isAsciiBlank(query);
      throw new QTuneException(fits ? error : QTuneException.OUT_OF_MEMORY);
    }
    return new String(take(result), StandardCharsets.UTF_8);
  }

  /**
   * Selects track objects and returns them as a JSON array text.
   *
   * @param tracksJson JSON array of track objects
   * @param query text that the title or the artist must hold (ASCII letters
   *     without regard to case); null or blank for none
   * @param downloadedOnly keep only tracks whose "streamURL" is cached
   * @param cachedUrlsJson JSON array of the cached stream URLs, or null
   * @param order the order of the result
   * @throws QTuneException "null tracks_json", "tracks_json must be array",
   *     "out of memory"
   */
  public static String filterAndSortTracks(
      String tracksJson, String query, boolean downloadedOnly, String cachedUrlsJson, SortOrder order) {
    return filterAndSortTracks(tracksJson, query, downloadedOnly, cachedUrlsJson, order.code());
  }

  /** As above with the library's numeric order code; an unknown code keeps the input order. */
  public static String filterAndSortTracks(
      String tracksJson, String query, boolean downloadedOnly, String cachedUrlsJson, int sortCode) {
    try (CTexts texts = new CTexts(tracksJson, query, cachedUrlsJson)) {
      Pointer tracksPtr = texts.put(tracksJson, "tracksJson");
      Pointer queryPtr = texts.put(query, "query");
      Pointer cachedPtr = texts.put(cachedUrlsJson, "cachedUrlsJson");
      return new String(
          jsonResult(
              Lib.qtune_filter_and_sort_tracks_json(tracksPtr, queryPtr, downloadedOnly ? 1 : 0, cachedPtr, sortCode)),
          StandardCharsets.UTF_8);
    }
  }

  /**
   * {@link #filterAndSortTracks(String, String, boolean, String, SortOrder)} on
   * UTF-8: the track list and the cached list as bytes, the result as the
   * library's UTF-8 bytes. A 0 byte in either list is refused with
   * {@link IllegalArgumentException}; null lists go to the library as NULL.
   */
  public static byte[] filterAndSortTracksUtf8(
      byte[] tracksJson, String query, boolean downloadedOnly, byte[] cachedUrlsJson, SortOrder order) {
    return filterAndSortTracksUtf8(tracksJson, query, downloadedOnly, cachedUrlsJson, order.code());
  }

  /** As above with the library's numeric order code. */
  public static byte[] filterAndSortTracksUtf8(
      byte[] tracksJson, String query, boolean downloadedOnly, byte[] cachedUrlsJson, int sortCode) {
    try (CTexts texts = new CTexts(tracksJson, query, cachedUrlsJson)) {
      Pointer tracksPtr = texts.put(tracksJson, "tracksJson");
      Pointer queryPtr = texts.put(query, "query");
      Pointer cachedPtr = texts.put(cachedUrlsJson, "cachedUrlsJson");
      return jsonResult(
          Lib.qtune_filter_and_sort_tracks_json(tracksPtr, queryPtr, downloadedOnly ? 1 : 0, cachedPtr, sortCode));
    }
  }

  /**
   * As above with the lists as the bytes between each buffer's position and
   * limit; the buffers' positions are not changed. A direct buffer that has a
   * 0 byte right after its limit (limit &lt; capacity) is read in place, with no
   * copy; any other buffer is copied to native memory first.
   */
  public static byte[] filterAndSortTracksUtf8(
      ByteBuffer tracksJson, String query, boolean downloadedOnly, ByteBuffer cachedUrlsJson, SortOrder order) {
    return filterAndSortTracksUtf8(tracksJson, query, downloadedOnly, cachedUrlsJson, order.code());
  }

  /** As above with the library's numeric order code. */
  public static byte[] filterAndSortTracksUtf8(
      ByteBuffer tracksJson, String query, boolean downloadedOnly, ByteBuffer cachedUrlsJson, int sortCode) {
    try {
      Pointer tracksInPlace = inPlaceCText(tracksJson, "tracksJson");
      Pointer cachedInPlace = inPlaceCText(cachedUrlsJson, "cachedUrlsJson");
      byte[] tracks = tracksInPlace == null ? copyOf(tracksJson) : null;
      byte[] cached = cachedInPlace == null ? copyOf(cachedUrlsJson) : null;
      try (CTexts texts = new CTexts(tracks, query, cached)) {
        Pointer tracksPtr = tracksInPlace != null ? tracksInPlace : texts.put(tracks, "tracksJson");
        Pointer queryPtr = texts.put(query, "query");
        Pointer cachedPtr = cachedInPlace != null ? cachedInPlace : texts.put(cached, "cachedUrlsJson");
        return jsonResult(
            Lib.qtune_filter_and_sort_tracks_json(tracksPtr, queryPtr, downloadedOnly ? 1 : 0, cachedPtr, sortCode));
      }
    } finally {
      keepReachable(tracksJson);
      keepReachable(cachedUrlsJson);
    }
  }

  /**
   * Reshapes the hub's unified search response into
   * {"localCount":N,"catalogueCount":M,"local":[...],"catalogue":[...]}.
   *
   * <p>The text is passed with its exact UTF-8 length, so a U+0000 inside it
   * reaches the library, which rejects it as JSON.
   *
   * @throws QTuneException "null json", "invalid search json", "out of memory"
   */
  public static String normalizeUnifiedResults(String rawJson) {
    try (CTexts texts = new CTexts(rawJson)) {
      Pointer rawPtr = texts.putExact(rawJson);
      return new String(jsonResult(normalize(rawPtr, texts.lastLength())), StandardCharsets.UTF_8);
    }
  }

  /**
   * {@link #normalizeUnifiedResults(String)} on UTF-8: the response as bytes,
   * the result as the library's UTF-8 bytes. The exact length is passed, so a
   * 0 byte reaches the library as in the String form; null goes as NULL.
   */
  public static byte[] normalizeUnifiedResultsUtf8(byte[] rawJson) {
    try (CTexts texts = new CTexts(rawJson)) {
      Pointer rawPtr = texts.putExact(rawJson);
      return jsonResult(normalize(rawPtr, texts.lastLength()));
    }
  }

  /**
   * As above with the response as the bytes between the buffer's position and
   * limit; the position is not changed. A direct buffer is read in place, with
   * no copy (it needs no 0 byte after it); any other buffer is copied first.
   */
  public static byte[] normalizeUnifiedResultsUtf8(ByteBuffer rawJson) {
    // The library reads an empty text up to a NUL, so that one is copied too.
    if (rawJson == null || !rawJson.isDirect() || !rawJson.hasRemaining()) {
      return normalizeUnifiedResultsUtf8(copyOf(rawJson));
    }
    try {
      Pointer rawPtr = Native.getDirectBufferPointer(rawJson).share(rawJson.position());
      return jsonResult(normalize(rawPtr, rawJson.remaining()));
    } finally {
      keepReachable(rawJson);
    }
  }

  /** Runs the library's self-test: 0 passed, 1 search URL check failed, 2 sort check failed. */
  public static int selftest() {
    return Lib.qtune_selftest();
  }

  /**
   * Frees the native blocks the binding keeps between calls (see
   * {@link #keptNativeBytes}), then asks the C heap to give the free memory it
   * keeps back to the system: bionic's {@code mallopt(M_PURGE_ALL)} or, before
   * Android 14, {@code M_PURGE}; glibc's {@code malloc_trim(0)}; the same
   * {@code mallopt} calls with scudo preloaded on Linux; nothing with another
   * allocator. For an app's {@code onTrimMemory} or {@code onLowMemory}, and
   * after {@link #keepFreedBlocks} when the app leaves its large lists for a
   * while. Calls running at the time keep theirs until they end; later calls
   * allocate anew (and fault their pages in once). Safe from any thread at any
   * time.
   */
  public static void trimMemory() {
    BlockPool.trim();
    Heap.giveBack();
  }

  /**
   * Asks the process's C heap to keep freed blocks of up to maxBlockBytes for
   * reuse, instead of mapping every such block afresh. A call on a list takes
   * three large blocks (its text copy, its values, about 2.7 times the text,
   * and its result); above about 6,000 tracks they pass what Android's scudo
   * keeps (2 MiB), so without this every call faults them all in again, and
   * a host that calls on one large list often (every keystroke) loses more
   * than half of each call to it. Call it once, at the start, when the app's
   * lists are that large; it changes the heap of the whole process, for every
   * library and thread, and lasts until the process ends.
   *
   * <ul>
   *   <li>Android (bionic): {@code mallopt(M_CACHE_SIZE_MAX, maxBlockBytes)},
   *       scudo's largest cached block (Android 11 and later). scudo keeps up
   *       to 32 such blocks (4 on low-memory devices), enough for the three of
   *       a call, so the count is left alone. jemalloc (Android 10 and
   *       earlier) refuses it and keeps freed blocks of every size already:
   *       false.
   *   <li>glibc: {@code mallopt(M_MMAP_THRESHOLD, maxBlockBytes)}, so blocks
   *       below that size come from the heap and not from a fresh mapping
   *       (where glibc refuses a threshold that high, {@code M_MMAP_MAX} 0: no
   *       mappings at all); {@code mallopt(M_TRIM_THRESHOLD, 3 *
   *       maxBlockBytes)}, so a heap keeps up to a call's three blocks free
   *       at its top instead of giving them back when they are freed; and
   *       {@code mallopt(M_TOP_PAD, maxBlockBytes)}, so that a thread's heap
   *       is not unmapped whole when its last block is freed. This stops
   *       glibc's own adjustment of the thresholds. glibc gives every thread
   *       but the process's first (every JVM thread) heaps of at most 64 MiB,
   *       so a block larger than that (the values of lists above about 23
   *       MB) is still mapped afresh there.
   *   <li>scudo preloaded on Linux (its malloc exports
   *       {@code __scudo_print_stats}): as on Android.
   *   <li>Any other allocator, or one whose malloc the binding cannot place:
   *       nothing, false.
   * </ul>
   *
   * <p>The cost is resident memory: the blocks of the largest recent calls
   * stay in the process between calls, about 3 to 5 times the largest list's
   * UTF-8 length for each call running at once (measured from C at 10^5
   * tracks, a 32 MB list: about 95 MB with one thread), instead of leaving
   * with each call. {@link #trimMemory} gives them back.
   *
   * @param maxBlockBytes the largest block to keep, at least 1; mallopt takes
   *     an int, so values above 2 GiB - 1 are taken as that. It replaces the
   *     allocator's own limit, so a value below that limit keeps less.
   * @return whether the allocator took the setting
   * @throws IllegalArgumentException when maxBlockBytes is below 1
   */
  public static boolean keepFreedBlocks(long maxBlockBytes) {
    if (maxBlockBytes < 1) {
      throw new IllegalArgumentException("maxBlockBytes must be at least 1, not " + maxBlockBytes);
    }
    return Heap.keepFreedBlocks((int) Math.min(maxBlockBytes, Integer.MAX_VALUE));
  }

  /**
   * The bytes of native memory the binding keeps between calls for the texts
   * of later ones: at most {@link #MAX_KEPT_BLOCKS} blocks and at most
   * {@link #MAX_KEPT_NATIVE_BYTES} in all, whatever the threads that called
   * do, and whether or not they still run. Blocks lent to running calls are
   * not counted.
   */
  public static long keptNativeBytes() {
    return BlockPool.keptBytes();
  }

  /**
   * The most blocks the binding keeps between calls: one for each of the few
   * calls an app runs at once (a search on its own executor, a normaliser on
   * the I/O pool, a URL on the UI thread); more concurrent calls allocate.
   */
  public static final int MAX_KEPT_BLOCKS = 4;

  /**
   * The most bytes of native memory the binding keeps between calls, 64 MiB: a
   * fixed budget for the whole process rather than a count alone, so that
   * what stays is known whatever the lists' sizes; it holds the String form's
   * block for a list of about 20 MB, or the byte form's for two of 30 MB.
   */
  public static final long MAX_KEPT_NATIVE_BYTES = 64L << 20;

  /**
   * The native blocks that hold the C texts of calls, shared by every thread:
   * a call borrows a block and gives it back when it ends, so a block belongs
   * to no thread and nothing is left behind when a thread ends.
   *
   * <p>Keeping blocks between calls is what makes a call as cheap as one from
   * C: a block of the input's size allocated and freed around every call
   * changes what the C heap does with the library's own large blocks, and the
   * call then gets its memory anew from the kernel each time (measured at 10^4
   * tracks: about 3,000 page faults per call, four for each page of the input,
   * and three times the time). So the pool keeps the blocks given back most
   * recently, at most {@link QTune#MAX_KEPT_BLOCKS} of them and at most
   * {@link QTune#MAX_KEPT_NATIVE_BYTES} in all, and frees the others at once;
   * a block larger than that budget alone serves its one call. A call that
   * finds no kept block large enough allocates one, 1/8 larger than it needs
   * so that the next calls on a similar input fit.
   */
  private static final class BlockPool {
    /** No block is smaller: a call of small texts never allocates once one is kept. */
    static final long FLOOR = 16 * 1024;

    /** Kept blocks, the one given back last first. Guarded by the class. */
    private static final ArrayDeque<Memory> KEPT = new ArrayDeque<>();
    private static long keptBytes;

    private BlockPool() {}

    /** A block of at least size bytes, for the caller alone until it is given back. */
    static Memory borrow(long size) {
      synchronized (BlockPool.class) {
        Memory best = null;
        for (Memory m : KEPT) {
          if (m.size() >= size && (best == null || m.size() < best.size())) {
            best = m;
          }
        }
        if (best != null) {
          KEPT.remove(best);
          keptBytes -= best.size();
          return best;
        }
      }
      try {
        return new Memory(Math.max(FLOOR, size + size / 8));
      } catch (OutOfMemoryError e) {
        throw new QTuneException(QTuneException.OUT_OF_MEMORY);
      }
    }

    /** Takes a block back; frees what the pool no longer keeps. */
    static void giveBack(Memory block) {
      if (block.size() > MAX_KEPT_NATIVE_BYTES) {
        block.close();
        return;
      }
      Memory[] freed = null;
      synchronized (BlockPool.class) {
        KEPT.addFirst(block);
        keptBytes += block.size();
        for (int n = 0; KEPT.size() > MAX_KEPT_BLOCKS || keptBytes > MAX_KEPT_NATIVE_BYTES; ++n) {
          if (freed == null) {
            freed = new Memory[KEPT.size()];
          }
          Memory oldest = KEPT.removeLast();
          keptBytes -= oldest.size();
          freed[n] = oldest;
        }
      }
      if (freed != null) {
        close(freed);
      }
    }

    static void trim() {
      Memory[] freed;
      synchronized (BlockPool.class) {
        freed = KEPT.toArray(new Memory[0]);
        KEPT.clear();
        keptBytes = 0;
      }
      close(freed);
    }

    static synchronized long keptBytes() {
      return keptBytes;
    }

    /** Frees outside the lock: returning pages to the system takes a while. */
    private static void close(Memory[] blocks) {
      for (Memory m : blocks) {
        if (m != null) {
          m.close();
        }
      }
    }
  }

  /**
   * The process's C heap: which allocator its malloc is, found once, and the
   * settings {@link QTune#keepFreedBlocks} and {@link QTune#trimMemory} make.
   * mallopt's return value alone cannot tell: glibc's returns 1 for options
   * it does not know, so the allocator is told by the object malloc lies in.
   */
  private static final class Heap {
    enum Kind { BIONIC, GLIBC, SCUDO, OTHER }

    // glibc's mallopt options (malloc.h).
    private static final int M_TRIM_THRESHOLD = -1;
    private static final int M_TOP_PAD = -2;
    private static final int M_MMAP_THRESHOLD = -3;
    private static final int M_MMAP_MAX = -4;
    private static final int GLIBC_DEFAULT_TRIM_THRESHOLD = 128 << 10;
    // bionic's, which scudo's standalone runtime shares.
    private static final int M_PURGE = -101;
    private static final int M_PURGE_ALL = -104;
    private static final int M_CACHE_SIZE_MAX = -201;

    /** The global symbol scope on Linux (a preloaded malloc comes first), libc on Android. */
    private static final NativeLibrary SCOPE =
        Platform.isAndroid() ? NativeLibrary.getInstance(Platform.C_LIBRARY_NAME) : NativeLibrary.getProcess();

    static final Kind KIND = find();

    private Heap() {}

    private static Kind find() {
      if (Platform.isAndroid()) {
        return Kind.BIONIC;
      }
      if (!Platform.isLinux()) {
        return Kind.OTHER;
      }
      try {
        long mallocObject = objectBase(SCOPE.getFunction("malloc"));
        if (mallocObject == 0) {
          return Kind.OTHER;
        }
        if (mallocObject == objectBase(function("gnu_get_libc_version"))) {
          return Kind.GLIBC;
        }
        if (mallocObject == objectBase(function("__scudo_print_stats"))) {
          return Kind.SCUDO;
        }
      } catch (UnsatisfiedLinkError e) {
        // no dladdr or no malloc: nothing to place
      }
      return Kind.OTHER;
    }

    /** The base address of the object that holds the code at p (dladdr), or 0 for none. */
    private static long objectBase(Pointer p) {
      if (p == null) {
        return 0;
      }
      // Dl_info: dli_fname, dli_fbase, dli_sname, dli_saddr.
      Memory info = new Memory(4L * Native.POINTER_SIZE);
      info.clear();
      if (SCOPE.getFunction("dladdr").invokeInt(new Object[] {p, info}) == 0) {
        return 0;
      }
      return Pointer.nativeValue(info.getPointer(Native.POINTER_SIZE));
    }

    /** A function of the global scope, or null where there is none. */
    private static Pointer function(String name) {
      try {
        return SCOPE.getFunction(name);
      } catch (UnsatisfiedLinkError e) {
        return null;
      }
    }

    private static boolean mallopt(int option, int value) {
      return SCOPE.getFunction("mallopt").invokeInt(new Object[] {option, value}) == 1;
    }

    /** What keepFreedBlocks last set on glibc, 0 before; guarded by the class. */
    private static int glibcKept;

    static synchronized boolean keepFreedBlocks(int maxBlockBytes) {
      switch (KIND) {
        case BIONIC:
        case SCUDO:
          return mallopt(M_CACHE_SIZE_MAX, maxBlockBytes);
        case GLIBC: {
          boolean fromHeap = mallopt(M_MMAP_THRESHOLD, maxBlockBytes) || mallopt(M_MMAP_MAX, 0);
          boolean kept = keepGlibcTop(maxBlockBytes);
          glibcKept = maxBlockBytes;
          return fromHeap && kept;
        }
        default:
          return false;
      }
    }

    /**
     * The free room glibc keeps at the top of a heap: up to a call's three
     * blocks before a free gives it back (M_TRIM_THRESHOLD), and a pad of one
     * block that also keeps a thread's heap from being unmapped whole when its
     * last block is freed (M_TOP_PAD; glibc gives threads other than the
     * first heaps of their own, of at most 64 MiB each).
     */
    private static boolean keepGlibcTop(int maxBlockBytes) {
      int trimThreshold = (int) Math.min(3L * maxBlockBytes, Integer.MAX_VALUE);
      return mallopt(M_TRIM_THRESHOLD, trimThreshold) & mallopt(M_TOP_PAD, maxBlockBytes);
    }

    static synchronized void giveBack() {
      switch (KIND) {
        case BIONIC:
        case SCUDO:
          // M_PURGE_ALL (Android 14, newer scudo) gives back more than
          // M_PURGE; older releases refuse it and know M_PURGE only.
          if (!mallopt(M_PURGE_ALL, 0)) {
            mallopt(M_PURGE, 0);
          }
          break;
        case GLIBC:
          SCOPE.getFunction("malloc_trim").invokeInt(new Object[] {Native.SIZE_T_SIZE == 8 ? (Object) 0L : 0});
          if (glibcKept > 0) {
            // malloc_trim leaves the free top of a thread's own heap resident:
            // glibc shrinks it only in a free that reaches it. So one block is
            // freed there under glibc's default thresholds, then the setting
            // is made again. Other threads' heaps keep their tops until they
            // call this themselves.
            mallopt(M_TOP_PAD, 0);
            mallopt(M_TRIM_THRESHOLD, GLIBC_DEFAULT_TRIM_THRESHOLD);
            new Memory(1 << 20).close();
            keepGlibcTop(glibcKept);
          }
          break;
        default:
          break;
      }
    }
  }

  /**
   * The C texts of one call, each followed by a 0 byte, in a block borrowed
   * from the {@link BlockPool} for the call and given back when it is closed.
   */
  private static final class CTexts implements AutoCloseable {
    /** UTF-16 units encoded per step. */
    private static final int CHUNK = 4096;

    private final Memory block;
    private long used;
    private long lastLength;

    /** Room for the given texts: Strings, byte arrays or nulls. */
    CTexts(Object... texts) {
      long size = 1;
      for (Object text : texts) {
        if (text instanceof String) {
          // UTF-8 takes at most three bytes per UTF-16 unit (four per pair).
          size += 3L * ((String) text).length() + 1;
        } else if (text != null) {
          size += ((byte[]) text).length + 1L;
        }
      }
      block = BlockPool.borrow(size);
    }

    @Override
    public void close() {
      BlockPool.giveBack(block);
    }

    /**
     * A text the library reads up to its NUL, refused when it would end early
     * there or has no UTF-8 form. Null stays null.
     */
    Pointer put(String text, String name) {
      if (text == null) {
        return null;
      }
      Pointer p = encode(text, name, true);
      if (strlen(p) != lastLength) {
        throw new IllegalArgumentException(name + " holds U+0000, which a C text cannot carry");
      }
      return p;
    }

    /** As above for bytes given as such: only a 0 byte is refused. */
    Pointer put(byte[] text, String name) {
      if (text == null) {
        return null;
      }
      Pointer p = copy(text);
      if (strlen(p) != text.length) {
        throw new IllegalArgumentException(name + " holds a 0 byte, which a C text cannot carry");
      }
      return p;
    }

    /** A text the library reads by its length (lastLength()); refused when it has no UTF-8 form. */
    Pointer putExact(String text) {
      return text == null ? null : encode(text, "rawJson", false);
    }

    /** As above for bytes given as such. */
    Pointer putExact(byte[] text) {
      return text == null ? null : copy(text);
    }

    /** The length in bytes of the last text put, without its NUL; 0 after a null. */
    long lastLength() {
      return lastLength;
    }

    private Pointer copy(byte[] text) {
      block.write(used, text, 0, text.length);
      return finish(text.length);
    }

    /**
     * Writes the text's UTF-8 into the block through a small chunk that stays
     * in cache: the JDK's encoder on char arrays runs at about twice the speed
     * of String.getBytes on text beyond Latin-1, and makes no array of the
     * whole text. An unpaired surrogate stops it (the encoder reports it).
     */
    private Pointer encode(String text, String name, boolean nulTerminated) {
      CharsetEncoder encoder =
          StandardCharsets.UTF_8
              .newEncoder()
              .onMalformedInput(CodingErrorAction.REPORT)
              .onUnmappableCharacter(CodingErrorAction.REPORT);
      char[] chars = new char[CHUNK];
      byte[] bytes = new byte[CHUNK * 3];
      CharBuffer in = CharBuffer.wrap(chars);
      in.limit(0);
      ByteBuffer out = ByteBuffer.wrap(bytes);
      long written = 0;
      int next = 0;
      int end = text.length();
      while (true) {
        // A high surrogate left over from the last step stays at the front.
        in.compact();
        int take = Math.min(in.remaining(), end - next);
        text.getChars(next, next + take, chars, in.position());
        in.position(in.position() + take);
        next += take;
        in.flip();
        out.clear();
        CoderResult result = encoder.encode(in, out, next == end);
        if (result.isError()) {
          // The refusals come in the order the text is checked for: U+0000 first.
          if (nulTerminated && text.indexOf('\0') >= 0) {
            throw new IllegalArgumentException(name + " holds U+0000, which a C text cannot carry");
          }
          throw new IllegalArgumentException(name + " is not valid UTF-16 (an unpaired surrogate)");
        }
        block.write(used + written, bytes, 0, out.position());
        written += out.position();
        if (next == end && !in.hasRemaining()) {
          break;
        }
      }
      return finish(written);
    }

    private Pointer finish(long length) {
      block.setByte(used + length, (byte) 0);
      Pointer p = block.share(used);
      used += length + 1;
      lastLength = length;
      return p;
    }
  }

  /**
   * The address of a direct buffer's text when the library can read it in
   * place: a 0 byte follows the limit and none comes before. Null for a null
   * buffer and for one that must be copied.
   */
  private static Pointer inPlaceCText(ByteBuffer buffer, String name) {
    if (buffer == null || !buffer.isDirect() || buffer.limit() == buffer.capacity()) {
      return null;
    }
    Pointer base = Native.getDirectBufferPointer(buffer);
    if (base.getByte(buffer.limit()) != 0) {
      return null;
    }
    Pointer text = base.share(buffer.position());
    if (strlen(text) != buffer.remaining()) {
      throw new IllegalArgumentException(name + " holds a 0 byte, which a C text cannot carry");
    }
    return text;
  }

  /** The bytes between a buffer's position and limit; null stays null. */
  private static byte[] copyOf(ByteBuffer buffer) {
    if (buffer == null) {
      return null;
    }
    byte[] bytes = new byte[buffer.remaining()];
    buffer.duplicate().get(bytes);
    return bytes;
  }

  /**
   * Keeps a direct buffer reachable up to this point: the library reads its
   * memory by address, and a buffer the collector found unreachable during
   * the call would have that memory freed under it. (Java 8 has no
   * Reference.reachabilityFence; a monitor's object is reachable until its
   * monitor is released.)
   */
  private static void keepReachable(ByteBuffer buffer) {
    if (buffer != null) {
      synchronized (buffer) {
        // nothing: the monitor alone is the point
      }
    }
  }

  private static byte[] jsonResult(Pointer result) {
    if (result == null) {
      String error = lastError();
      throw new QTuneException(error.isEmpty() ? QTuneException.OUT_OF_MEMORY : error);
    }
    return take(result);
  }

  /** Copies a returned text and releases it. */
  private static byte[] take(Pointer result) {
    try {
      return bytes(result);
    } finally {
      Lib.qtune_free(result);
    }
  }

  /** The bytes of a NUL-terminated native text, its exact length found by strlen. */
  private static byte[] bytes(Pointer text) {
    long length = strlen(text);
    if (length > Integer.MAX_VALUE - 8) {
      throw new OutOfMemoryError("a result of " + length + " bytes does not fit a Java array");
    }
    byte[] bytes = new byte[(int) length];
    text.read(0, bytes, 0, bytes.length);
    return bytes;
  }

  private static String lastError() {
    return new String(bytes(Lib.qtune_last_error()), StandardCharsets.UTF_8);
  }

  /** Whether the text holds only ASCII whitespace (space, tab to carriage return), as the library counts it. */
  private static boolean isAsciiBlank(String text) {
    for (int i = 0; i < text.length(); ++i) {
      char c = text.charAt(i);
      if (c != ' ' && (c < '\t' || c > '\r')) {
        return false;
      }
    }
    return true;
  }
}
