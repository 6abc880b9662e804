package app.qtune;

import com.sun.jna.IntegerType;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Pointer;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;

/**
 * The qtune library (libhalvern-melodane-search-client.so) seen from Java,
 * through JNA.
 *
 * <p>Every method may be called from any number of threads at once. Texts go to
 * the library as UTF-8 and come back as Java strings; the native result is
 * copied and released before the method returns. A call that the library
 * rejects throws {@link QTuneException} with the library's message, read on
 * the calling thread right after the call.
 *
 * <p>Arguments that the library takes as NUL-terminated texts (everything but
 * the response of {@link #normalizeUnifiedResults}) cannot hold the character
 * U+0000: the library would see the text end there and work on a shorter one,
 * so such an argument is refused with {@link IllegalArgumentException}. No
 * valid JSON text holds a raw U+0000 (inside strings it must be written
 * {@code \u0000}), so no valid input is lost. A string with an unpaired
 * surrogate has no UTF-8 form and is refused the same way.
 *
 * <p>The library is loaded on first use by the name
 * "halvern-melodane-search-client" from {@code jna.library.path} or the
 * system's library path; the system property {@code qtune.library} may name
 * another file or path.
 */
public final class QTune {
  private QTune() {}

  /** The C functions. Every returned text is a Pointer so that it can be freed. */
  interface Lib extends Library {
    Pointer qtune_version();

    int qtune_abi_version();

    Pointer qtune_last_error();

    void qtune_free(Pointer ptr);

    Pointer qtune_build_search_url(byte[] hubBase, byte[] query);

    Pointer qtune_filter_and_sort_tracks_json(
        byte[] tracksJson, byte[] query, int downloadedOnly, byte[] cachedUrlsJson, int sortOrder);

    Pointer qtune_normalize_unified_results_json(byte[] rawJson, SizeT len);

    int qtune_selftest();
  }

  /** C's size_t, whatever its width on the platform. */
  public static final class SizeT extends IntegerType {
    private static final long serialVersionUID = 1L;

    public SizeT() {
      this(0);
    }

    public SizeT(long value) {
      super(Native.SIZE_T_SIZE, value, true);
    }
  }

  private static final class Holder {
    static final Lib LIB =
        Native.load(System.getProperty("qtune.library", "halvern-melodane-search-client"), Lib.class);
  }

  private static Lib lib() {
    return Holder.LIB;
  }

  /** The library's version text, "1.0.0". */
  public static String version() {
    return lib().qtune_version().getString(0, "UTF-8");
  }

  /** The library's interface level, 1. */
  public static int abiVersion() {
    return lib().qtune_abi_version();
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
    Lib lib = lib();
    Pointer result = lib.qtune_build_search_url(cText(hubBase, "hubBase"), cText(query, "query"));
    if (result == null) {
      // Out of memory leaves the thread's previous message in place, so the
      // text counts only when it is the one this query can get.
      String error = lastError(lib);
      boolean fits =
          query == null ? error.equals("null query") : error.equals("empty query") && isAsciiBlank(query);
      throw new QTuneException(fits ? error : QTuneException.OUT_OF_MEMORY);
    }
    return take(lib, result);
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
    Lib lib = lib();
    return jsonResult(
        lib,
        lib.qtune_filter_and_sort_tracks_json(
            cText(tracksJson, "tracksJson"),
            cText(query, "query"),
            downloadedOnly ? 1 : 0,
            cText(cachedUrlsJson, "cachedUrlsJson"),
            sortCode));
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
    Lib lib = lib();
    byte[] bytes = null;
    long length = 0;
    if (rawJson != null) {
      byte[] utf8 = utf8(rawJson, "rawJson");
      length = utf8.length;
      // One NUL after the text: a length of 0 tells the library to read up to
      // a NUL, which the empty text then has.
      bytes = new byte[utf8.length + 1];
      System.arraycopy(utf8, 0, bytes, 0, utf8.length);
    }
    return jsonResult(lib, lib.qtune_normalize_unified_results_json(bytes, new SizeT(length)));
  }

  /** Runs the library's self-test: 0 passed, 1 search URL check failed, 2 sort check failed. */
  public static int selftest() {
    return lib().qtune_selftest();
  }

  private static String jsonResult(Lib lib, Pointer result) {
    if (result == null) {
      String error = lastError(lib);
      throw new QTuneException(error.isEmpty() ? QTuneException.OUT_OF_MEMORY : error);
    }
    return take(lib, result);
  }

  /** Copies a returned text into a Java string and releases it. */
  private static String take(Lib lib, Pointer result) {
    try {
      return result.getString(0, "UTF-8");
    } finally {
      lib.qtune_free(result);
    }
  }

  private static String lastError(Lib lib) {
    return lib.qtune_last_error().getString(0, "UTF-8");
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

  /** The UTF-8 bytes of a text and its terminating NUL; null stays null. */
  private static byte[] cText(String text, String name) {
    if (text == null) {
      return null;
    }
    if (text.indexOf('\0') >= 0) {
      throw new IllegalArgumentException(name + " holds U+0000, which a C text cannot carry");
    }
    byte[] utf8 = utf8(text, name);
    byte[] bytes = new byte[utf8.length + 1];
    System.arraycopy(utf8, 0, bytes, 0, utf8.length);
    return bytes;
  }

  private static byte[] utf8(String text, String name) {
    CharsetEncoder encoder =
        StandardCharsets.UTF_8
            .newEncoder()
            .onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT);
    try {
      ByteBuffer buffer = encoder.encode(CharBuffer.wrap(text));
      byte[] bytes = new byte[buffer.remaining()];
      buffer.get(bytes);
      return bytes;
    } catch (CharacterCodingException e) {
      throw new IllegalArgumentException(name + " is not valid UTF-16 (an unpaired surrogate)", e);
    }
  }
}
