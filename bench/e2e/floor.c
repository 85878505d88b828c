/* The floor of an export on this disk: what writing the netmail costs
 * when nothing else is done. For each file of a list, in list order:
 * create it exclusively, write its bytes, flush the file, flush the
 * directory. No scanning, no numbering search, no scratch name, no rename,
 * no BBS base.
 *
 *   vantor_floor DIR LIST
 *
 * LIST holds one "NAME SIZE" a line. The whole list is read before the
 * first file is written, so the run times the writes and not the parsing.
 * Exit status 0 when every file was written, 1 otherwise (with a line on
 * standard error). */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct Item {
  char name[64];
  long size;
};

static int Fail(const char* what, const char* name) {
  fprintf(stderr, "vantor_floor: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

static int WriteAll(int fd, const char* bytes, long size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, (size_t)size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += n;
    size -= n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vantor_floor DIR LIST\n");
    return 1;
  }
  FILE* list = fopen(argv[2], "r");
  if (list == NULL) return Fail("cannot read", argv[2]);
  size_t count = 0, capacity = 1024;
  struct Item* items = malloc(capacity * sizeof *items);
  long largest = 0;
  if (items == NULL) return Fail("out of memory for", argv[2]);
  for (;;) {
    if (count == capacity) {
      capacity *= 2;
      struct Item* more = realloc(items, capacity * sizeof *items);
      if (more == NULL) return Fail("out of memory for", argv[2]);
      items = more;
    }
    int got = fscanf(list, "%63s %ld", items[count].name, &items[count].size);
    if (got == EOF) break;
    if (got != 2 || items[count].size < 0) {
      fprintf(stderr, "vantor_floor: %s: line %zu is not \"NAME SIZE\"\n", argv[2], count + 1);
      return 1;
    }
    if (items[count].size > largest) largest = items[count].size;
    ++count;
  }
  fclose(list);

  /* The contents do not matter to the disk; the sizes do. */
  char* bytes = malloc((size_t)largest + 1);
  if (bytes == NULL) return Fail("out of memory for", argv[2]);
  for (long i = 0; i < largest; ++i) bytes[i] = (char)(' ' + i % 95);

  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (dir < 0) return Fail("cannot open the directory", argv[1]);
  for (size_t i = 0; i < count; ++i) {
    int fd = openat(dir, items[i].name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return Fail("cannot create", items[i].name);
    if (WriteAll(fd, bytes, items[i].size) != 0) return Fail("cannot write", items[i].name);
    if (fsync(fd) != 0) return Fail("cannot flush", items[i].name);
    if (close(fd) != 0) return Fail("cannot close", items[i].name);
    if (fsync(dir) != 0) return Fail("cannot flush the directory", argv[1]);
  }
  close(dir);
  free(bytes);
  free(items);
  return 0;
}
