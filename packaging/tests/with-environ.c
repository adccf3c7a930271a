/* with-environ FILE PROGRAM [ARG]...: runs PROGRAM (a path) with exactly the
 * environment in FILE, one entry after another, each ended by a NUL byte, in
 * that order: duplicates, entries without '=' and names no shell accepts
 * included. Exits 125 when it cannot. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: with-environ FILE PROGRAM [ARG]...\n", stderr);
    return 125;
  }
  FILE *file = fopen(argv[1], "rb");
  if (file == NULL) {
    perror(argv[1]);
    return 125;
  }
  size_t size = 0;
  size_t used = 0;
  char *text = NULL;
  for (;;) {
    if (used == size) {
      size = size ? 2 * size : 65536;
      text = realloc(text, size + 1);
      if (text == NULL) {
        return 125;
      }
    }
    size_t n = fread(text + used, 1, size - used, file);
    if (n == 0) {
      break;
    }
    used += n;
  }
  fclose(file);
  size_t count = 0;
  for (size_t i = 0; i < used; ++i) {
    count += text[i] == '\0';
  }
  char **env = calloc(count + 1, sizeof(char *));
  if (env == NULL) {
    return 125;
  }
  size_t k = 0;
  for (size_t i = 0; i < used; i += strlen(text + i) + 1) {
    env[k++] = text + i;
  }
  execve(argv[2], argv + 2, env);
  perror(argv[2]);
  return 125;
}
