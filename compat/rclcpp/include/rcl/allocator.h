#ifndef RCL__ALLOCATOR_H_
#define RCL__ALLOCATOR_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Same shape as rcutils' allocator so code that spells out a default allocator compiles; the
// compat runtime never allocates through it.
typedef struct rcl_allocator_s {
  void* (*allocate)(size_t size, void* state);
  void (*deallocate)(void* pointer, void* state);
  void* (*reallocate)(void* pointer, size_t size, void* state);
  void* (*zero_allocate)(size_t number_of_elements, size_t size_of_element, void* state);
  void* state;
} rcl_allocator_t;

rcl_allocator_t rcl_get_default_allocator(void);

#ifdef __cplusplus
}
#endif

#endif  // RCL__ALLOCATOR_H_
