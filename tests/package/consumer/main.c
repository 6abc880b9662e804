/* Calls the installed library through its installed header only. */
#include <qtune.h>

#include <stdio.h>
#include <string.h>

/* Exits 0 only when the library reports the header's version and interface number and its
   self-test then returns 0. */
int main(void) {
  const char *version = qtune_version();
  int abi = qtune_abi_version();
  int selftest;

  if (strcmp(version, QTUNE_VERSION_STRING) != 0 || abi != QTUNE_ABI_VERSION) {
    fprintf(stderr, "header %s/%d, library %s/%d\n", QTUNE_VERSION_STRING, QTUNE_ABI_VERSION, version, abi);
    return 1;
  }
  selftest = qtune_selftest();
  printf("qtune %s, interface %d, selftest %d\n", version, abi, selftest);
  /* Any nonzero result becomes 1; returned raw, 256 would reach a POSIX parent as 0. */
  return selftest == 0 ? 0 : 1;
}
