package app.qtune;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The track filter for search as you type: one track list, the query the
 * user is typing, one call per keystroke. A keystroke that only narrows the
 * query filters an earlier keystroke's result instead of the whole list, so
 * typing "blue harbor" reads the list about once rather than eleven times.
 *
 * <p>Its results are exactly the library's: every {@link #filterUtf8} gives
 * the bytes of {@link QTune#filterAndSortTracksUtf8} on the whole list with
 * the same arguments, and {@link #filter} the String of
 * {@link QTune#filterAndSortTracks}; the same refusals too. An earlier result
 * stands in for the list only when that is exact (docs/interface.md, "Search
 * as you type"): its query, with surrounding ASCII whitespace removed, cut to
 * 255 bytes of UTF-8 and with A-Z folded to a-z as the library does it, occurs
 * in the new query taken the same way, and it was made in the same order (all
 * codes without an order being input order) or in input order. The track list,
 * the cached list and downloaded-only are fixed per TypeAhead, which is made
 * anew for another list.
 *
 * <p>It keeps the results along the current query: those of its earlier
 * keystrokes whose query is a prefix of the current one, in any order, so
 * that backspacing returns to a kept result and typing on filters one. What
 * it keeps stays within twice the track list's UTF-8 bytes
 * ({@link #keptBytes}); past that the least recently used go first.
 *
 * <p>Not for several threads at once: one session, used by one thread at a
 * time (the app's search executor, say); a hand-over between threads needs
 * the usual happens-before, as with any unsynchronised object.
 */
public final class TypeAhead {
  /** The library cuts the query to this many bytes, after its leading whitespace. */
  private static final int QUERY_BYTES = 255;

  /** The input order's code: the one every code without an order counts as. */
  private static final int INPUT_ORDER = 0;

  private final byte[] tracksJson;
  private final byte[] cachedUrlsJson;
  private final boolean downloadedOnly;
  private final long keptLimit;

  /** Least recently used first. */
  private final List<Kept> kept = new ArrayList<>();
  private long keptBytes;

  /** A result and what it was made from. */
  private static final class Kept {
    /** The query as the library matches it, A-Z folded. */
    final byte[] key;
    final int order;
    final byte[] result;

    Kept(byte[] key, int order, byte[] result) {
      this.key = key;
      this.order = order;
      this.result = result;
    }
  }

  /**
   * A session over UTF-8 lists, as {@link QTune#filterAndSortTracksUtf8}
   * takes them. The arrays are read on later calls, not copied: they must not
   * change while the session is used.
   *
   * @param tracksJson JSON array of track objects
   * @param cachedUrlsJson JSON array of the cached stream URLs, or null
   * @param downloadedOnly keep only tracks whose "streamURL" is cached
   */
  public TypeAhead(byte[] tracksJson, byte[] cachedUrlsJson, boolean downloadedOnly) {
    this.tracksJson = tracksJson;
    this.cachedUrlsJson = cachedUrlsJson;
    this.downloadedOnly = downloadedOnly;
    this.keptLimit = 2L * (tracksJson == null ? 0 : tracksJson.length);
  }

  /**
   * A session over the lists as Strings, converted to UTF-8 here once.
   *
   * @throws IllegalArgumentException a list holds U+0000 or an unpaired
   *     surrogate, as {@link QTune#filterAndSortTracks} refuses it
   */
  public TypeAhead(String tracksJson, String cachedUrlsJson, boolean downloadedOnly) {
    this(utf8(tracksJson, "tracksJson"), utf8(cachedUrlsJson, "cachedUrlsJson"), downloadedOnly);
  }

  /** {@link QTune#filterAndSortTracksUtf8} on the whole list, for the query typed so far. */
  public byte[] filterUtf8(String query, SortOrder order) {
    return filterUtf8(query, order.code());
  }

  /** As above with the library's numeric order code. */
  public byte[] filterUtf8(String query, int sortCode) {
    // A copy: the kept array must stay as the library wrote it.
    return result(query, sortCode).clone();
  }

  /** {@link QTune#filterAndSortTracks} on the whole list, for the query typed so far. */
  public String filter(String query, SortOrder order) {
    return filter(query, order.code());
  }

  /** As above with the library's numeric order code. */
  public String filter(String query, int sortCode) {
    return new String(result(query, sortCode), StandardCharsets.UTF_8);
  }

  /** The bytes of the results kept now: at most twice the track list's UTF-8 bytes. */
  public long keptBytes() {
    return keptBytes;
  }

  private byte[] result(String query, int sortCode) {
    byte[] queryUtf8 = utf8OrNull(query);
    if (query != null && queryUtf8 == null) {
      // The call refuses the query with the binding's own message.
      return QTune.filterAndSortTracksUtf8(tracksJson, query, downloadedOnly, cachedUrlsJson, sortCode);
    }
    byte[] key = matchedQuery(queryUtf8);
    int order = sortCode >= 1 && sortCode <= 5 ? sortCode : INPUT_ORDER;

    Kept same = null;
    Kept base = null;
    for (Kept k : kept) {
      if (k.order == order && Arrays.equals(k.key, key)) {
        same = k;
      } else if ((k.order == order || k.order == INPUT_ORDER) && contains(key, k.key)
                 && (base == null || k.result.length < base.result.length)) {
        base = k;
      }
    }
    byte[] result;
    if (same != null) {
      result = same.result;
    } else {
      byte[] list = base == null ? tracksJson : base.result;
      result = QTune.filterAndSortTracksUtf8(list, query, downloadedOnly, cachedUrlsJson, sortCode);
      same = new Kept(key, order, result);
    }
    keepAlong(same);
    return result;
  }

  /** Keeps the results of the current query's prefixes and its own, the newest within the limit. */
  private void keepAlong(Kept current) {
    kept.remove(current);
    kept.removeIf(k -> !startsWith(current.key, k.key));
    kept.add(current);
    keptBytes = 0;
    for (Kept k : kept) {
      keptBytes += k.result.length;
    }
    while (keptBytes > keptLimit) {
      keptBytes -= kept.remove(0).result.length;
    }
  }

  /**
   * The query as the library matches it, A-Z folded: leading ASCII whitespace
   * skipped, the rest cut to 255 bytes, trailing ASCII whitespace of what is
   * left removed. Bytes, not characters: the cut may split one. Empty for no
   * text filter.
   */
  private static byte[] matchedQuery(byte[] queryUtf8) {
    if (queryUtf8 == null) {
      return new byte[0];
    }
    int from = 0;
    while (from < queryUtf8.length && isAsciiSpace(queryUtf8[from])) {
      ++from;
    }
    int to = Math.min(queryUtf8.length, from + QUERY_BYTES);
    while (to > from && isAsciiSpace(queryUtf8[to - 1])) {
      --to;
    }
    byte[] key = new byte[to - from];
    for (int i = 0; i < key.length; ++i) {
      byte b = queryUtf8[from + i];
      key[i] = b >= 'A' && b <= 'Z' ? (byte) (b + ('a' - 'A')) : b;
    }
    return key;
  }

  /** Space and tab to carriage return; no other byte, and none from 0x80 up. */
  private static boolean isAsciiSpace(byte b) {
    return b == ' ' || b >= '\t' && b <= '\r';
  }

  private static boolean contains(byte[] text, byte[] part) {
    for (int start = 0; start + part.length <= text.length; ++start) {
      if (regionEquals(text, start, part)) {
        return true;
      }
    }
    return false;
  }

  private static boolean startsWith(byte[] text, byte[] prefix) {
    return prefix.length <= text.length && regionEquals(text, 0, prefix);
  }

  private static boolean regionEquals(byte[] text, int start, byte[] part) {
    for (int i = 0; i < part.length; ++i) {
      if (text[start + i] != part[i]) {
        return false;
      }
    }
    return true;
  }

  /** The text's UTF-8, or null for a text a C text cannot carry (U+0000) or that has no UTF-8 (an unpaired surrogate). */
  private static byte[] utf8OrNull(String text) {
    if (text == null || text.indexOf('\0') >= 0) {
      return null;
    }
    CharsetEncoder encoder =
        StandardCharsets.UTF_8
            .newEncoder()
            .onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT);
    try {
      ByteBuffer encoded = encoder.encode(CharBuffer.wrap(text.toCharArray()));
      return Arrays.copyOf(encoded.array(), encoded.limit());
    } catch (CharacterCodingException e) {
      return null;
    }
  }

  /** A list's UTF-8, refused as the binding refuses it; null stays null. */
  private static byte[] utf8(String text, String name) {
    if (text == null) {
      return null;
    }
    byte[] bytes = utf8OrNull(text);
    if (bytes == null) {
      throw new IllegalArgumentException(
          text.indexOf('\0') >= 0
              ? name + " holds U+0000, which a C text cannot carry"
              : name + " is not valid UTF-16 (an unpaired surrogate)");
    }
    return bytes;
  }
}
