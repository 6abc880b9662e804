package app.qtune.check;

import app.qtune.QTune;
import app.qtune.QTuneException;
import app.qtune.SortOrder;
import app.qtune.TypeAhead;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.function.Supplier;

/**
 * TypeAhead against the whole-list call: random typing sessions over lists of
 * several shapes, every keystroke's result compared byte for byte with
 * QTune.filterAndSortTracksUtf8 on the whole list, refusals included.
 *
 * <p>The seed is new each run and printed with any failure; the system
 * property qtune.test.seed runs that one again.
 */
final class TypeAheadCheck {
  private TypeAheadCheck() {}

  private static final int SESSIONS = 200;
  private static final int KEYSTROKES_PER_SESSION = 200;
  private static final int MAX_FAULTS_SHOWN = 5;

  // Codes 0, -1, 6 and 99 are all input order.
  private static final int[] ORDER_CODES = {0, 1, 2, 3, 4, 5, -1, 6, 99};

  /**
   * Text that titles, artists and typed queries are taken from: words in
   * several cases, non-ASCII letters (É and é, which only ASCII folding keeps
   * apart), an emoji, a control character and the whitespace the library
   * trims and some it does not (U+00A0).
   */
  private static final String[] WORDS = {
    "blue", "Blue", "BLUE", "harbor", "Harbor", "harbour", "an", "AN", "and", "Ann", "caf\u00e9", "CAF\u00c9",
    "\u00c9t\u00e9", "\u00e9t\u00e9", "\u00c4ngel", "\u65e5\u672c", "\ud83c\udfb5", "b", "bl", "blu", "x", "Z",
    "a\u00a0b", "tab\tin", "ctl\u0001", "the", "The", "[", "_", "`",
  };

  /** Characters typed besides those of the words: whitespace of each kind, and others. */
  private static final String[] STRAY = {
    " ", " ", "\t", "\n", "\u000b", "\f", "\r", "\u00a0", "\u0001", "A", "q", "\u00e9", "\u00c9", "\ud83c\udfb5",
  };

  /** Texts the binding refuses in a query: U+0000 and an unpaired surrogate. */
  private static final String[] REFUSED = {"\u0000", "\udc00", "\ud83c"};

  /**
   * One run over lists of every shape; returns "" when every result agreed,
   * else what failed (also printed, with the seed).
   */
  static String run() {
    long seed = Long.getLong("qtune.test.seed", System.nanoTime());
    List<String> faults = new ArrayList<>();
    for (int session = 0; session < SESSIONS && faults.size() < MAX_FAULTS_SHOWN; ++session) {
      session(new Random(seed * 1_000_003L + session), "session " + session, faults);
    }
    fixedCases(faults);
    if (faults.isEmpty()) {
      return "";
    }
    System.out.println("TypeAhead check failed with seed " + seed + " (rerun: -Dqtune.test.seed=" + seed + "):");
    for (String f : faults) {
      System.out.println("  " + f);
    }
    return faults.size() + " faults, seed " + seed;
  }

  /** The lists a session may run over. */
  private enum Shape {
    /** Short titles of a few words, many equal but for case: ties in every order. */
    WORDS,
    /** Every track holds the words typed: results stay large and the kept bytes reach their limit. */
    ALL_MATCH,
    /** Titles that are long stretches of one text, for queries past 255 bytes. */
    LONG_TEXTS,
    /** Odd members: duplicate keys, escapes, \u0000, other types, elements that are not objects. */
    ODD_MEMBERS,
  }

  /** A track list of the shape, as JSON text; the stream URLs are u0 to u(n-1). */
  private static String trackList(Shape shape, Random r, String longText, List<String> texts) {
    int n = shape == Shape.ALL_MATCH ? 30 + r.nextInt(60) : 20 + r.nextInt(200);
    StringBuilder s = new StringBuilder("[");
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        s.append(r.nextInt(5) == 0 ? ",\n " : ",");
      }
      if (shape == Shape.ODD_MEMBERS && r.nextInt(8) == 0) {
        s.append(pick(r, "7", "\"blue\"", "[\"blue\"]", "null", "{}", "true"));
        continue;
      }
      String title;
      String artist;
      switch (shape) {
        case ALL_MATCH:
          title = pick(r, "Blue Harbor", "blue harbor", "BLUE HARBOR an") + " " + words(r, 1);
          artist = words(r, 1);
          break;
        case LONG_TEXTS:
          title = stretch(r, longText);
          artist = r.nextBoolean() ? stretch(r, longText) : words(r, 1);
          break;
        default:
          title = words(r, 1 + r.nextInt(3));
          artist = words(r, r.nextInt(3));
      }
      texts.add(title);
      texts.add(artist);
      s.append('{');
      if (shape == Shape.ODD_MEMBERS) {
        s.append(pick(r, "", "\"title\":5,", "\"title\":\"blue\",", "\"artist\":null,", "\"x\":{\"title\":\"an\"},"));
        title = pick(r, title, title, "bl\\u0000ue " + title, "\\u0042lue \\\"" + title + "\\\" \\/ \\\\");
      }
      if (r.nextInt(10) != 0) {
        s.append("\"title\":\"").append(jsonText(title)).append("\",");
      }
      if (r.nextInt(4) != 0) {
        s.append("\"artist\":\"").append(jsonText(artist)).append("\",");
      }
      s.append("\"streamURL\":\"").append(r.nextInt(12) == 0 ? "" : "u" + i).append('"');
      if (r.nextInt(6) != 0) {
        s.append(",\"duration\":").append(pick(r, "100", "100.0", "1e2", "0", "-0", "90.5", "300", "-1",
                                              "18446744073709551616", "12345678901234567890", "2.5e-7"));
      }
      if (r.nextInt(6) != 0) {
        s.append(",\"publishTimestamp\":").append(pick(r, "10", "20", "20.9", "-5", "0", "9007199254740993",
                                                      "-9223372036854775808", "1e30"));
      }
      if (r.nextInt(4) == 0) {
        s.append(",\"extra\" : [1, {\"a\":\"\\u00e9\"}], \"title\":\"second title\"");
      }
      s.append('}');
    }
    return s.append(']').toString();
  }

  /** A few of the words, joined by spaces. */
  private static String words(Random r, int count) {
    StringBuilder s = new StringBuilder();
    for (int i = 0; i < count; ++i) {
      s.append(i == 0 ? "" : " ").append(WORDS[r.nextInt(WORDS.length)]);
    }
    return s.toString();
  }

  /** A stretch of the text (at least one character), short or hundreds of bytes long, now and then upper-cased. */
  private static String stretch(Random r, String text) {
    int from = r.nextInt(text.length() / 2 + 1);
    int to = Math.min(text.length(), from + 1 + r.nextInt(text.length() - from));
    // Not between the halves of a surrogate pair: JSON text must be valid UTF-8.
    if (Character.isLowSurrogate(text.charAt(from))) {
      ++from;
    }
    if (to < text.length() && Character.isLowSurrogate(text.charAt(to))) {
      ++to;
    }
    String s = text.substring(from, Math.max(from, to));
    return r.nextInt(3) == 0 ? s.toUpperCase(java.util.Locale.ROOT) : s;
  }

  /** A text written as the inside of a JSON string. */
  private static String jsonText(String text) {
    StringBuilder s = new StringBuilder();
    for (int i = 0; i < text.length(); ++i) {
      char c = text.charAt(i);
      if (c < 0x20) {
        s.append(String.format("\\u%04x", (int) c));
      } else {
        s.append(c);
      }
    }
    return s.toString();
  }

  @SafeVarargs
  private static <T> T pick(Random r, T... choices) {
    return choices[r.nextInt(choices.length)];
  }

  /** The cached lists a session may have: some of the URLs, none, or texts that count as none. */
  private static String cachedList(Random r) {
    switch (r.nextInt(6)) {
      case 0:
        return null;
      case 1:
        return pick(r, "", "not json", "{\"u1\":true}", "[]");
      default: {
        StringBuilder s = new StringBuilder("[1,null,\"\",\"U1\"");
        for (int i = 0; i < 300; ++i) {
          if (r.nextInt(3) == 0) {
            s.append(",\"u").append(i).append('"');
          }
        }
        return s.append(']').toString();
      }
    }
  }

  /** A session: a list, a TypeAhead and random editing of the query; stops at its first fault. */
  private static void session(Random r, String name, List<String> faults) {
    Shape shape = Shape.values()[r.nextInt(Shape.values().length)];
    String longText = longText(r);
    List<String> texts = new ArrayList<>();
    String tracks = trackList(shape, r, longText, texts);
    String cached = cachedList(r);
    boolean downloadedOnly = r.nextInt(3) == 0;
    byte[] tracksUtf8 = tracks.getBytes(StandardCharsets.UTF_8);
    byte[] cachedUtf8 = cached == null ? null : cached.getBytes(StandardCharsets.UTF_8);
    boolean fromStrings = r.nextBoolean();
    TypeAhead typeAhead = fromStrings
        ? new TypeAhead(tracks, cached, downloadedOnly)
        : new TypeAhead(tracksUtf8, cachedUtf8, downloadedOnly);
    String where = name + " (" + shape + ", " + tracksUtf8.length + " bytes, cached " + shown(cached)
                   + ", downloadedOnly " + downloadedOnly + ", from " + (fromStrings ? "Strings" : "bytes") + ")";

    // What the user aims at: a title or an artist, a piece of one, words, or the long text.
    String text = texts.get(r.nextInt(texts.size()));
    String target = pick(r, text, text, stretch(r, text + " "), words(r, 2), "blue harbor", longText);
    StringBuilder query = new StringBuilder();
    int code = ORDER_CODES[r.nextInt(ORDER_CODES.length)];
    boolean nullQuery = false;
    for (int k = 0; k < KEYSTROKES_PER_SESSION; ++k) {
      nullQuery = edit(r, query, target, nullQuery);
      if (r.nextInt(12) == 0) {
        code = ORDER_CODES[r.nextInt(ORDER_CODES.length)];
      }
      String q = nullQuery ? null : query.toString();
      final int sortCode = code;
      boolean asString = r.nextInt(4) == 0;
      String want = outcome(() -> utf8(QTune.filterAndSortTracksUtf8(tracksUtf8, q, downloadedOnly, cachedUtf8,
                                                                       sortCode)));
      String got = outcome(() -> {
        if (asString) {
          return typeAhead.filter(q, sortCode);
        }
        byte[] result = typeAhead.filterUtf8(q, sortCode);
        String shownToUser = utf8(result);
        // The host may do what it likes with its array; later results must not change.
        Arrays.fill(result, (byte) '?');
        return shownToUser;
      });
      if (!want.equals(got)) {
        faults.add(where + ", keystroke " + k + ", query " + shown(q) + ", order " + sortCode
                   + (asString ? ", String form" : ", byte[] form") + ":\n    expected " + shortened(want)
                   + "\n    but got  " + shortened(got));
        return;
      }
      if (typeAhead.keptBytes() > 2L * tracksUtf8.length) {
        faults.add(where + ", keystroke " + k + ": keeps " + typeAhead.keptBytes() + " bytes, more than twice the "
                   + tracksUtf8.length + " of the list");
        return;
      }
    }
  }

  /** A text of 300 to 700 characters, UTF-8 of one to four bytes each, from the words. */
  private static String longText(Random r) {
    StringBuilder s = new StringBuilder();
    int length = 300 + r.nextInt(400);
    while (s.length() < length) {
      s.append(WORDS[r.nextInt(WORDS.length)]).append(' ');
    }
    return s.toString();
  }

  /**
   * One keystroke on the query: mostly the next character of the target,
   * then backspace, edits anywhere, case changes, whitespace at either end, a
   * pasted stretch, a null query.
   */
  private static boolean edit(Random r, StringBuilder query, String target, boolean nullQuery) {
    int roll = r.nextInt(100);
    if (nullQuery && roll < 90) {
      return false;
    }
    int at = query.length() == 0 ? 0 : r.nextInt(query.length() + 1);
    if (r.nextInt(400) == 0) {
      query.insert(at, REFUSED[r.nextInt(REFUSED.length)]);
      return false;
    }
    if (roll < 50) {
      // The next character of the target after what is typed of it; after a
      // slip, a backspace first.
      String typed = query.toString().trim();
      boolean onTarget = target.regionMatches(true, 0, typed, 0, typed.length());
      if (!onTarget) {
        deleteBefore(query, query.length());
      } else if (typed.length() < target.length()) {
        int next = typed.length();
        query.append(target, next, Character.isHighSurrogate(target.charAt(next)) && next + 1 < target.length()
                                       ? next + 2 : next + 1);
      } else {
        query.append(STRAY[r.nextInt(STRAY.length)]);
      }
    } else if (roll < 62) {
      deleteBefore(query, query.length());
    } else if (roll < 68) {
      deleteBefore(query, at);
    } else if (roll < 74) {
      query.insert(at, STRAY[r.nextInt(STRAY.length)]);
    } else if (roll < 78) {
      query.insert(0, pick(r, " ", "\t ", "\n", "\r\n"));
    } else if (roll < 82) {
      query.append(pick(r, " ", "  ", "\t", "\f", "\u000b"));
    } else if (roll < 87 && at < query.length()) {
      char c = query.charAt(at);
      query.setCharAt(at, Character.isUpperCase(c) ? Character.toLowerCase(c) : Character.toUpperCase(c));
    } else if (roll < 92) {
      // A pasted stretch: queries past 255 bytes, cut inside a character.
      query.append(target, 0, Math.min(target.length(), 100 + r.nextInt(200)));
    } else if (roll < 94) {
      query.setLength(0);
    } else if (roll < 96) {
      return true;
    } else if (query.length() > 0) {
      // Cut at a random length, as a selection deleted to the end.
      int length = r.nextInt(query.length());
      query.setLength(length > 0 && Character.isHighSurrogate(query.charAt(length - 1)) ? length - 1 : length);
    }
    return false;
  }

  /** Deletes the character before the index (a surrogate pair as one), as a backspace does. */
  private static void deleteBefore(StringBuilder query, int at) {
    if (at == 0) {
      return;
    }
    int from = at >= 2 && Character.isLowSurrogate(query.charAt(at - 1))
                   && Character.isHighSurrogate(query.charAt(at - 2)) ? at - 2 : at - 1;
    query.delete(from, at);
  }

  /**
   * Lists and queries with a known outcome: lists the library rejects (every
   * keystroke must throw the library's message), Strings the binding refuses
   * when the session is made, and queries that grow past the 255-byte cut.
   */
  private static void fixedCases(List<String> faults) {
    String[] rejected = {"{}", "[1,", "", null};
    for (String list : rejected) {
      byte[] bytes = list == null ? null : list.getBytes(StandardCharsets.UTF_8);
      TypeAhead typeAhead = new TypeAhead(bytes, null, false);
      for (String q : new String[] {"b", "bl", "b", null}) {
        String want = outcome(() -> utf8(QTune.filterAndSortTracksUtf8(bytes, q, false, null, SortOrder.TITLE)));
        String got = outcome(() -> utf8(typeAhead.filterUtf8(q, SortOrder.TITLE)));
        if (!want.equals(got)) {
          faults.add("rejected list " + shown(list) + ", query " + q + ": expected " + want + " but got " + got);
        }
      }
    }

    String[][] refusedLists = {
      // tracks, cached list
      {"[\u0000]", null}, {"[\"\ud83c\"]", null}, {"[]", "[\"\u0000\"]"}, {"[]", "[\"\udfb5\"]"},
    };
    for (String[] lists : refusedLists) {
      String want = outcome(() -> QTune.filterAndSortTracks(lists[0], "b", true, lists[1], SortOrder.NONE));
      String got = outcome(() -> new TypeAhead(lists[0], lists[1], true).filter("b", SortOrder.NONE));
      if (!want.equals(got)) {
        faults.add("lists " + shown(lists[0]) + ", " + shown(lists[1]) + ": expected " + want + " but got " + got);
      }
    }

    // Queries around the 255-byte cut, of characters of one to four UTF-8
    // bytes (so the cut splits them), grown at the end and then at the front,
    // over titles that hold a run of that character as long as either cut.
    String[] fills = {"a", "\u00e9", "\u65e5", "\ud83c\udfb5"};
    for (String fill : fills) {
      int perCut = 255 / fill.getBytes(StandardCharsets.UTF_8).length;
      StringBuilder list = new StringBuilder("[");
      for (int m = perCut - 2; m <= perCut + 2; ++m) {
        for (String title : new String[] {repeat(fill, m) + "b", "b" + repeat(fill, m) + "c", "B" + repeat(fill, m)}) {
          list.append(list.length() == 1 ? "" : ",").append("{\"title\":\"").append(title).append("\"}");
        }
      }
      byte[] tracks = list.append(']').toString().getBytes(StandardCharsets.UTF_8);
      TypeAhead typeAhead = new TypeAhead(tracks, null, false);
      for (String lead : new String[] {"", "  \t"}) {
        for (int n = perCut - 3; n <= perCut + 3; ++n) {
          String run = repeat(fill, n);
          for (String q : new String[] {lead + run, lead + run + "b", lead + "b" + run, lead + "B" + run + " "}) {
            String want = outcome(() -> utf8(QTune.filterAndSortTracksUtf8(tracks, q, false, null, 1)));
            String got = outcome(() -> utf8(typeAhead.filterUtf8(q, 1)));
            if (!want.equals(got)) {
              faults.add("query " + shown(q) + " around the cut: expected " + shortened(want) + " but got "
                         + shortened(got));
            }
          }
        }
      }
    }
  }

  private static String repeat(String text, int n) {
    StringBuilder s = new StringBuilder();
    for (int i = 0; i < n; ++i) {
      s.append(text);
    }
    return s.toString();
  }

  private static String utf8(byte[] bytes) {
    return new String(bytes, StandardCharsets.UTF_8);
  }

  /** The result, or the refusal's kind and message. */
  private static String outcome(Supplier<String> call) {
    try {
      return call.get();
    } catch (QTuneException e) {
      return "QTuneException: " + e.getMessage();
    } catch (IllegalArgumentException e) {
      return "IllegalArgumentException: " + e.getMessage();
    }
  }

  private static String shortened(String text) {
    return text.length() <= 300 ? text : text.substring(0, 300) + "... (" + text.length() + " chars)";
  }

  /** A text as Java source would write it, quoted, with \\u escapes; null as null. */
  private static String shown(String text) {
    if (text == null) {
      return "null";
    }
    StringBuilder out = new StringBuilder("\"");
    for (int i = 0; i < text.length() && i < 80; ++i) {
      char c = text.charAt(i);
      out.append(c >= ' ' && c < 0x7f ? Character.toString(c) : String.format("\\u%04x", (int) c));
    }
    return out.append(text.length() > 80 ? "...\" (" + text.length() + " chars)" : "\"").toString();
  }
}
