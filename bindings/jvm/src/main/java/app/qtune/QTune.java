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
   * {@link #keptNativeBytes}), for an app's {@code onTrimMemory} or
   * {@code onLowMemory}. Calls running at the time keep theirs until they end;
   * later calls allocate anew. Safe from any thread at any time.
   */
  public static void trimMemory() {
    BlockPool.trim();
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
