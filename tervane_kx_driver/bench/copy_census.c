/* Counts the large block copies a process makes: loaded with LD_PRELOAD, it takes the place of
 * memcpy and memmove, copies as they would and counts every copy of at least 16 KiB, the size
 * of a cloud's pieces as the middleware and the message code move them. At exit it appends one
 * line, "<label> <copies> <bytes>", to the file named by COPY_CENSUS_FILE. The label is
 * COPY_CENSUS_LABEL (default: the process id); a process that ends through _exit reports too. Bytes
 * copied divided by the bytes of the clouds sent gives the full copies per cloud. x86-64 only: the
 * copy is the processor's own string move. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kLargeCopy = 16 * 1024 };

static atomic_ullong large_copies;
static atomic_ullong large_bytes;

static void* moveBytes(void* destination, const void* source, size_t count) {
  unsigned char* to = destination;
  const unsigned char* from = source;
  if (count >= kLargeCopy) {
    atomic_fetch_add_explicit(&large_copies, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&large_bytes, count, memory_order_relaxed);
  }
  if (to <= from || to >= from + count) {
    __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
  } else {
    /* Overlapping with the destination above the source: backwards. */
    to += count - 1;
    from += count - 1;
    __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
  }
  return destination;
}

void* memcpy(void* destination, const void* source, size_t count) {
  return moveBytes(destination, source, count);
}

void* memmove(void* destination, const void* source, size_t count) {
  return moveBytes(destination, source, count);
}

/* The bytes counted so far, for a program that reads its own figure (through dlsym). */
unsigned long long copyCensusBytes(void) { return atomic_load(&large_bytes); }

__attribute__((destructor)) static void reportCopies(void) {
  const char* path = getenv("COPY_CENSUS_FILE");
  if (path == NULL) {
    return;
  }
  FILE* file = fopen(path, "a");
  if (file == NULL) {
    return;
  }
  const char* label = getenv("COPY_CENSUS_LABEL");
  if (label != NULL) {
    fprintf(file, "%s", label);
  } else {
    fprintf(file, "%ld", (long)getpid());
  }
  fprintf(file, " %llu %llu\n", (unsigned long long)atomic_load(&large_copies),
          (unsigned long long)atomic_load(&large_bytes));
  fclose(file);
}

/* The driver ends through _exit, which runs no destructors. */
void _exit(int status) {
  reportCopies();
  for (;;) {
    syscall(SYS_exit_group, status);
  }
}
