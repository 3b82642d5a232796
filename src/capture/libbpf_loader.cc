#include "capture/libbpf_loader.h"

#include <bpf/libbpf.h>

#include <atomic>
#include <cerrno>

#include "core/shared_library.h"

namespace qv::capture {

namespace {

// The library's functions, by the declarations of its own header.
struct Api {
  decltype(&::bpf_link__destroy) link_destroy;
  decltype(&::bpf_map__delete_elem) map_delete;
  decltype(&::bpf_map__fd) map_fd;
  decltype(&::bpf_map__lookup_elem) map_lookup;
  decltype(&::bpf_map__update_elem) map_update;
  decltype(&::bpf_object__destroy_skeleton) destroy_skeleton;
  decltype(&::bpf_object__load_skeleton) load_skeleton;
  decltype(&::bpf_object__open_skeleton) open_skeleton;
  decltype(&::bpf_program__attach) attach;
  decltype(&::bpf_program__attach_uprobe_opts) attach_uprobe;
  decltype(&::bpf_program__section_name) section_name;
  decltype(&::bpf_program__set_autoload) set_autoload;
  decltype(&::libbpf_find_vmlinux_btf_id) find_vmlinux_btf_id;
  decltype(&::libbpf_probe_bpf_helper) probe_helper;
  decltype(&::libbpf_num_possible_cpus) possible_cpus;
  decltype(&::libbpf_set_print) set_print;
  decltype(&::ring_buffer__consume) rb_consume;
  decltype(&::ring_buffer__free) rb_free;
  decltype(&::ring_buffer__new) rb_new;
  decltype(&::ring_buffer__poll) rb_poll;
};

const LoadedApi<Api>& Library() {
  static const LoadedApi<Api> loaded =
      LoadApi<Api>("libbpf.so.1", "a function the TLS probes call", [](SharedLibrary& lib, Api& a) {
        lib.Bind(a.link_destroy, "bpf_link__destroy");
        lib.Bind(a.map_delete, "bpf_map__delete_elem");
        lib.Bind(a.map_fd, "bpf_map__fd");
        lib.Bind(a.map_lookup, "bpf_map__lookup_elem");
        lib.Bind(a.map_update, "bpf_map__update_elem");
        lib.Bind(a.destroy_skeleton, "bpf_object__destroy_skeleton");
        lib.Bind(a.load_skeleton, "bpf_object__load_skeleton");
        lib.Bind(a.open_skeleton, "bpf_object__open_skeleton");
        lib.Bind(a.attach, "bpf_program__attach");
        lib.Bind(a.attach_uprobe, "bpf_program__attach_uprobe_opts");
        lib.Bind(a.section_name, "bpf_program__section_name");
        lib.Bind(a.set_autoload, "bpf_program__set_autoload");
        lib.Bind(a.find_vmlinux_btf_id, "libbpf_find_vmlinux_btf_id");
        lib.Bind(a.probe_helper, "libbpf_probe_bpf_helper");
        lib.Bind(a.possible_cpus, "libbpf_num_possible_cpus");
        lib.Bind(a.set_print, "libbpf_set_print");
        lib.Bind(a.rb_consume, "ring_buffer__consume");
        lib.Bind(a.rb_free, "ring_buffer__free");
        lib.Bind(a.rb_new, "ring_buffer__new");
        lib.Bind(a.rb_poll, "ring_buffer__poll");
      });
  return loaded;
}

std::atomic<const Api*> loadedApi{nullptr};  // set by LoadLibbpf, read by the forwarders

// The library's functions once loaded, else null: each forwarder below
// then fails as libbpf reports a failure.
const Api* A() { return loadedApi.load(std::memory_order_acquire); }

}  // namespace

bool LoadLibbpf(std::string* why) {
  const LoadedApi<Api>& l = Library();
  if (!l.ok) {
    if (why) *why = l.error;
    return false;
  }
  loadedApi.store(&l.api, std::memory_order_release);
  return true;
}

}  // namespace qv::capture

// The functions the probes call, forwarded to the loaded library.
using qv::capture::A;

extern "C" {

int bpf_link__destroy(struct bpf_link* link) { return A() ? A()->link_destroy(link) : -ENOSYS; }

int bpf_map__delete_elem(const struct bpf_map* map, const void* key, size_t key_sz, __u64 flags) {
  return A() ? A()->map_delete(map, key, key_sz, flags) : -ENOSYS;
}

int bpf_map__fd(const struct bpf_map* map) { return A() ? A()->map_fd(map) : -ENOSYS; }

int bpf_map__lookup_elem(const struct bpf_map* map, const void* key, size_t key_sz, void* value,
                         size_t value_sz, __u64 flags) {
  return A() ? A()->map_lookup(map, key, key_sz, value, value_sz, flags) : -ENOSYS;
}

int bpf_map__update_elem(const struct bpf_map* map, const void* key, size_t key_sz,
                         const void* value, size_t value_sz, __u64 flags) {
  return A() ? A()->map_update(map, key, key_sz, value, value_sz, flags) : -ENOSYS;
}

void bpf_object__destroy_skeleton(struct bpf_object_skeleton* s) {
  if (A()) A()->destroy_skeleton(s);
}

int bpf_object__load_skeleton(struct bpf_object_skeleton* s) {
  return A() ? A()->load_skeleton(s) : -ENOSYS;
}

int bpf_object__open_skeleton(struct bpf_object_skeleton* s,
                              const struct bpf_object_open_opts* opts) {
  return A() ? A()->open_skeleton(s, opts) : -ENOSYS;
}

struct bpf_link* bpf_program__attach(const struct bpf_program* prog) {
  if (!A()) {
    errno = ENOSYS;
    return nullptr;
  }
  return A()->attach(prog);
}

struct bpf_link* bpf_program__attach_uprobe_opts(const struct bpf_program* prog, pid_t pid,
                                                 const char* binary_path, size_t func_offset,
                                                 const struct bpf_uprobe_opts* opts) {
  if (!A()) {
    errno = ENOSYS;
    return nullptr;
  }
  return A()->attach_uprobe(prog, pid, binary_path, func_offset, opts);
}

const char* bpf_program__section_name(const struct bpf_program* prog) {
  return A() ? A()->section_name(prog) : "";
}

int bpf_program__set_autoload(struct bpf_program* prog, bool autoload) {
  return A() ? A()->set_autoload(prog, autoload) : -ENOSYS;
}

int libbpf_find_vmlinux_btf_id(const char* name, enum bpf_attach_type attach_type) {
  return A() ? A()->find_vmlinux_btf_id(name, attach_type) : -ENOSYS;
}

int libbpf_probe_bpf_helper(enum bpf_prog_type prog_type, enum bpf_func_id helper_id,
                            const void* opts) {
  return A() ? A()->probe_helper(prog_type, helper_id, opts) : -ENOSYS;
}

int libbpf_num_possible_cpus(void) { return A() ? A()->possible_cpus() : -ENOSYS; }

libbpf_print_fn_t libbpf_set_print(libbpf_print_fn_t fn) {
  return A() ? A()->set_print(fn) : nullptr;
}

int ring_buffer__consume(struct ring_buffer* rb) { return A() ? A()->rb_consume(rb) : -ENOSYS; }

void ring_buffer__free(struct ring_buffer* rb) {
  if (A()) A()->rb_free(rb);
}

struct ring_buffer* ring_buffer__new(int map_fd, ring_buffer_sample_fn sample_cb, void* ctx,
                                     const struct ring_buffer_opts* opts) {
  if (!A()) {
    errno = ENOSYS;
    return nullptr;
  }
  return A()->rb_new(map_fd, sample_cb, ctx, opts);
}

int ring_buffer__poll(struct ring_buffer* rb, int timeout_ms) {
  return A() ? A()->rb_poll(rb, timeout_ms) : -ENOSYS;
}

}  // extern "C"
