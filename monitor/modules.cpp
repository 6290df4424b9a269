// SPDX-License-Identifier: MIT
// modules.cpp -- the code objects of the process from /proc/self/maps, and
// the names of their exported functions from their dynamic symbol tables in
// memory, read through the safe reads.  This is what dladdr does, without the
// dynamic loader's lock: a thread held at a checkpoint in a shared object's
// constructor holds that lock for as long as the prompt is open.
#include "modules.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

#include "fileio.h"
#include "monitor.h"
#include "saferead.h"

namespace monitor {

// ===== The mappings =====

// One line of /proc/self/maps: "start-end perms offset major:minor inode path".
static bool parse_mapping(const char *line, code_object *o, unsigned long *offset) {
  unsigned long start, end, major, minor, inode;
  char perms[8];
  if (std::sscanf(line, "%lx-%lx %7s %lx %lx:%lx %lu", &start, &end, perms, offset, &major, &minor,
                  &inode) != 7)
    return false;
  // Anonymous memory and the stack are no object; the vDSO is one (with its
  // own ELF header and call-frame information), named by no file.
  const std::size_t n = std::strlen(line);
  bool vdso = n >= 6 && std::strcmp(line + n - 6, "[vdso]") == 0;
  if (inode == 0 && !vdso) return false;
  o->start = start;
  o->end = end;
  o->header = *offset == 0 ? start : 0;
  o->dev = vdso ? ~0ul : major << 20 | minor;
  o->inode = inode;
  bool code = std::strchr(perms, 'x') != nullptr;
  o->code_start = code ? start : 0;
  o->code_end = code ? end : 0;
  return true;
}

// Adds a mapping: to the last object when it maps the same file (a file's
// mappings lie together), else as a new object.
static void add_mapping(object_table *t, const code_object &m) {
  if (t->n > 0) {
    code_object &last = t->o[t->n - 1];
    if (last.dev == m.dev && last.inode == m.inode) {
      if (m.end > last.end) last.end = m.end;
      if (!last.header) last.header = m.header;
      if (m.code_end && (!last.code_end || m.code_start < last.code_start)) last.code_start = m.code_start;
      if (m.code_end > last.code_end) last.code_end = m.code_end;
      return;
    }
  }
  if (t->n < objects_most) t->o[t->n++] = m;
}

bool objects_read(object_table *t) {
  t->n = 0;
  int fd = open_fd("/proc/self/maps", O_RDONLY, 0);
  if (fd < 0) return false;
  char buf[4096];
  char line[512];
  std::size_t len = 0;
  bool skipping = false;  // the rest of a line too long to keep
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; i++) {
      if (buf[i] != '\n') {
        if (len + 1 < sizeof line) line[len++] = buf[i];
        else skipping = true;
        continue;
      }
      line[len] = '\0';
      code_object m;
      unsigned long offset;
      if (parse_mapping(line, &m, &offset)) add_mapping(t, m);  // the path may be cut: not needed
      len = 0;
      skipping = false;
    }
  }
  (void)skipping;
  close(fd);
  return t->n > 0;
}

int object_at(const object_table &t, std::uintptr_t a) {
  for (int k = 0; k < t.n; k++)
    if (a >= t.o[k].start && a < t.o[k].end) return k;
  return -1;
}

int object_code_at(const object_table &t, std::uintptr_t a) {
  for (int k = 0; k < t.n; k++)
    if (a >= t.o[k].code_start && a < t.o[k].code_end) return k;
  return -1;
}

// ===== The dynamic symbol table in memory =====

#if __SIZEOF_POINTER__ == 8
#define ELF_ST_TYPE ELF64_ST_TYPE
#define ELF_ST_BIND ELF64_ST_BIND
#else
#define ELF_ST_TYPE ELF32_ST_TYPE
#define ELF_ST_BIND ELF32_ST_BIND
#endif

template <typename T>
static bool read_at(std::uintptr_t at, T *out) {
  return safe_read(out, reinterpret_cast<const void *>(at), sizeof *out) == sizeof *out;
}

struct dynamic_info {
  std::uintptr_t bias;      // what the object's addresses are moved by
  std::uintptr_t symtab;    // DT_SYMTAB
  std::uintptr_t strtab;    // DT_STRTAB
  std::size_t strsz;        // DT_STRSZ
  std::uintptr_t hash;      // DT_HASH, or 0
  std::uintptr_t gnu_hash;  // DT_GNU_HASH, or 0
};

// The load bias and the dynamic section's tables of the object whose ELF
// header is mapped at `header`.
static bool find_dynamic(std::uintptr_t header, dynamic_info *d) {
  ElfW(Ehdr) eh;
  if (!read_at(header, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum > 128)
    return false;
  ElfW(Phdr) ph[128];
  std::size_t bytes = eh.e_phnum * sizeof ph[0];
  if (safe_read(ph, reinterpret_cast<const void *>(header + eh.e_phoff), bytes) != bytes) return false;
  bool based = false;
  std::uintptr_t dyn = 0;
  for (int i = 0; i < eh.e_phnum; i++) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0 && !based) {
      d->bias = header - ph[i].p_vaddr;
      based = true;
    }
    if (ph[i].p_type == PT_DYNAMIC) dyn = ph[i].p_vaddr;
  }
  if (!based || !dyn) return false;
  *d = {d->bias, 0, 0, 0, 0, 0};
  // The loader has moved the pointers of a loaded object's dynamic section
  // by its bias on most machines; an entry below the bias has not been.
  auto moved = [&](std::uintptr_t p) { return p < d->bias ? p + d->bias : p; };
  for (int i = 0; i < 512; i++) {
    ElfW(Dyn) e;
    if (!read_at(d->bias + dyn + i * sizeof e, &e) || e.d_tag == DT_NULL) break;
    switch (e.d_tag) {
      case DT_SYMTAB: d->symtab = moved(e.d_un.d_ptr); break;
      case DT_STRTAB: d->strtab = moved(e.d_un.d_ptr); break;
      case DT_STRSZ: d->strsz = e.d_un.d_val; break;
      case DT_HASH: d->hash = moved(e.d_un.d_ptr); break;
      case DT_GNU_HASH: d->gnu_hash = moved(e.d_un.d_ptr); break;
      default: break;
    }
  }
  return d->symtab && d->strtab && (d->hash || d->gnu_hash);
}

// The number of entries of the dynamic symbol table: DT_HASH's chain count,
// or one past the last symbol that a DT_GNU_HASH chain reaches.
static std::size_t symbol_count(const dynamic_info &d) {
  std::uint32_t w[4];
  if (d.hash) return read_at(d.hash, &w) ? w[1] : 0;
  if (!read_at(d.gnu_hash, &w)) return 0;
  std::uint32_t nbuckets = w[0], symoffset = w[1], bloom_size = w[2];
  std::uintptr_t buckets = d.gnu_hash + 16 + std::uintptr_t{bloom_size} * sizeof(ElfW(Addr));
  std::uint32_t last = 0;
  for (std::uint32_t b = 0; b < nbuckets && b < (1u << 20); b++) {
    std::uint32_t v;
    if (!read_at(buckets + 4u * b, &v)) return 0;
    if (v > last) last = v;
  }
  if (last < symoffset) return symoffset;
  std::uintptr_t chains = buckets + 4u * nbuckets;
  for (std::uint32_t i = last; i < last + (1u << 20); i++) {
    std::uint32_t h;
    if (!read_at(chains + 4u * (i - symoffset), &h)) return 0;
    if (h & 1) return i + 1;
  }
  return 0;
}

bool object_symbol(const object_table &t, int k, std::uintptr_t a, char *name, std::size_t size) {
  if (k < 0 || k >= t.n || !t.o[k].header || size == 0) return false;
  dynamic_info d = {};
  if (!find_dynamic(t.o[k].header, &d)) return false;
  std::size_t count = symbol_count(d);
  if (count > (1u << 22)) return false;
  ElfW(Sym) best = {};
  bool found = false;
  ElfW(Sym) chunk[64];
  for (std::size_t i = 0; i < count; i += 64) {
    std::size_t want = (count - i < 64 ? count - i : 64) * sizeof chunk[0];
    std::size_t got = safe_read(chunk, reinterpret_cast<const void *>(d.symtab + i * sizeof chunk[0]), want);
    if (got != want) return false;
    for (std::size_t j = 0; j < want / sizeof chunk[0]; j++) {
      const ElfW(Sym) &s = chunk[j];
      int type = ELF_ST_TYPE(s.st_info);
      if (s.st_shndx == SHN_UNDEF || ELF_ST_BIND(s.st_info) == STB_LOCAL || type == STT_TLS ||
          type == STT_SECTION || type == STT_FILE || s.st_value == 0)
        continue;
      std::uintptr_t at = d.bias + s.st_value;
      if (at > a || (s.st_size ? a >= at + s.st_size : a != at)) continue;
      if (!found || s.st_value > best.st_value) best = s, found = true;
    }
  }
  if (!found || (d.strsz && best.st_name >= d.strsz)) return false;
  std::size_t got = safe_read(name, reinterpret_cast<const void *>(d.strtab + best.st_name), size - 1);
  name[got] = '\0';
  std::size_t n = std::strlen(name);  // no NUL before an unreadable byte: no name
  return n > 0 && (n < got || got == size - 1);
}

}  // namespace monitor
