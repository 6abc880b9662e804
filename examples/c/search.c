/* The library called from C: the search URL for a query, then a track list
 * filtered by that query, newest first. Every result is the caller's, released
 * with qtune_free; NULL means failure, and qtune_last_error() says why.
 *
 *   search [QUERY]     default QUERY: blue
 */
#include <qtune.h>

#include <stdio.h>

static const char tracks[] =
    "[{\"title\":\"Blue Harbor\",\"artist\":\"The Lanterns\",\"publishTimestamp\":1696118400},"
    "{\"title\":\"Night Ferry\",\"artist\":\"Blue Arcade\",\"publishTimestamp\":1719792000},"
    "{\"title\":\"Red Sky\",\"artist\":\"Mira Sole\",\"publishTimestamp\":1704067200}]";

int main(int argc, char **argv) {
  const char *query = argc > 1 ? argv[1] : "blue";

  char *url = qtune_build_search_url(NULL, query); /* NULL: the built-in hub */
  if (url == NULL) {
    fprintf(stderr, "search: %s\n", qtune_last_error());
    return 1;
  }
  printf("%s\n", url);
  qtune_free(url);

  char *shown = qtune_filter_and_sort_tracks_json(tracks, query, 0, NULL, QTUNE_SORT_NEWEST);
  if (shown == NULL) {
    fprintf(stderr, "search: %s\n", *qtune_last_error() ? qtune_last_error() : "out of memory");
    return 1;
  }
  printf("%s\n", shown);
  qtune_free(shown);
  return 0;
}
