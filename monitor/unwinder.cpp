// SPDX-License-Identifier: MIT
// unwinder.cpp -- the unwinder: each frame's caller from the call-frame
// information of the module whose code holds the frame's code address (its
// .eh_frame_hdr search table, its .eh_frame entries), found and parsed here
// through the caller's reader, so that no address is read but through it:
// an unreadable byte ends the walk instead of the process.  No instruction
// is ever read, and a code address is looked up only where a module's code
// is mapped.
#include "unwinder.h"

#include <elf.h>
#include <link.h>
#include <ucontext.h>

#include <cstring>

#include "saferead.h"

namespace monitor {

// The numbers of the formats (DWARF 5, and the GNU extensions that .eh_frame
// uses), as the standard gives them.
enum : std::uint8_t {
  DW_EH_PE_absptr = 0x00, DW_EH_PE_uleb128 = 0x01, DW_EH_PE_udata2 = 0x02, DW_EH_PE_udata4 = 0x03,
  DW_EH_PE_udata8 = 0x04, DW_EH_PE_sleb128 = 0x09, DW_EH_PE_sdata2 = 0x0a, DW_EH_PE_sdata4 = 0x0b,
  DW_EH_PE_sdata8 = 0x0c, DW_EH_PE_pcrel = 0x10, DW_EH_PE_datarel = 0x30, DW_EH_PE_indirect = 0x80,
  DW_EH_PE_omit = 0xff,
};

enum : std::uint8_t {
  DW_CFA_nop = 0x00, DW_CFA_set_loc = 0x01, DW_CFA_advance_loc1 = 0x02, DW_CFA_advance_loc2 = 0x03,
  DW_CFA_advance_loc4 = 0x04, DW_CFA_offset_extended = 0x05, DW_CFA_restore_extended = 0x06,
  DW_CFA_undefined = 0x07, DW_CFA_same_value = 0x08, DW_CFA_register = 0x09,
  DW_CFA_remember_state = 0x0a, DW_CFA_restore_state = 0x0b, DW_CFA_def_cfa = 0x0c,
  DW_CFA_def_cfa_register = 0x0d, DW_CFA_def_cfa_offset = 0x0e, DW_CFA_def_cfa_expression = 0x0f,
  DW_CFA_expression = 0x10, DW_CFA_offset_extended_sf = 0x11, DW_CFA_def_cfa_sf = 0x12,
  DW_CFA_def_cfa_offset_sf = 0x13, DW_CFA_val_offset = 0x14, DW_CFA_val_offset_sf = 0x15,
  DW_CFA_val_expression = 0x16, DW_CFA_GNU_window_save = 0x2d, DW_CFA_GNU_args_size = 0x2e,
  DW_CFA_GNU_negative_offset_extended = 0x2f,
};

enum : std::uint8_t {
  DW_OP_addr = 0x03, DW_OP_deref = 0x06, DW_OP_const1u = 0x08, DW_OP_const1s = 0x09,
  DW_OP_const2u = 0x0a, DW_OP_const2s = 0x0b, DW_OP_const4u = 0x0c, DW_OP_const4s = 0x0d,
  DW_OP_const8u = 0x0e, DW_OP_const8s = 0x0f, DW_OP_constu = 0x10, DW_OP_consts = 0x11,
  DW_OP_dup = 0x12, DW_OP_drop = 0x13, DW_OP_over = 0x14, DW_OP_pick = 0x15, DW_OP_swap = 0x16,
  DW_OP_rot = 0x17, DW_OP_abs = 0x19, DW_OP_and = 0x1a, DW_OP_div = 0x1b, DW_OP_minus = 0x1c,
  DW_OP_mod = 0x1d, DW_OP_mul = 0x1e, DW_OP_neg = 0x1f, DW_OP_not = 0x20, DW_OP_or = 0x21,
  DW_OP_plus = 0x22, DW_OP_plus_uconst = 0x23, DW_OP_shl = 0x24, DW_OP_shr = 0x25,
  DW_OP_shra = 0x26, DW_OP_xor = 0x27, DW_OP_bra = 0x28, DW_OP_eq = 0x29, DW_OP_ge = 0x2a,
  DW_OP_gt = 0x2b, DW_OP_le = 0x2c, DW_OP_lt = 0x2d, DW_OP_ne = 0x2e, DW_OP_skip = 0x2f,
  DW_OP_lit0 = 0x30, DW_OP_lit31 = 0x4f, DW_OP_reg0 = 0x50, DW_OP_reg31 = 0x6f,
  DW_OP_breg0 = 0x70, DW_OP_breg31 = 0x8f, DW_OP_bregx = 0x92, DW_OP_deref_size = 0x94,
  DW_OP_nop = 0x96,
};

std::size_t unwind_read_self(void *, void *dst, std::uintptr_t src, std::size_t n) {
  return safe_read(dst, reinterpret_cast<const void *>(src), n);
}

// ===== Reading the target's memory =====

// A read position in the target's memory, through a small window.
struct cursor {
  unwind_read_fn read;
  void *ctx;
  std::uintptr_t at;      // the next byte
  bool bad;               // a read failed: every value read since is 0
  std::uintptr_t base;    // the window: the bytes at [base, base + have)
  std::size_t have;
  unsigned char win[256];
};

static void cursor_init(cursor *c, unwind_read_fn read, void *ctx, std::uintptr_t at) {
  c->read = read;
  c->ctx = ctx;
  c->at = at;
  c->bad = false;
  c->base = 0;
  c->have = 0;
}

// n bytes at the cursor into out (n at most the window's size).
static void take(cursor *c, void *out, std::size_t n) {
  if (c->bad) {
    std::memset(out, 0, n);
    return;
  }
  if (c->at < c->base || c->at + n > c->base + c->have || c->at + n < c->at) {
    c->base = c->at;
    c->have = c->read(c->ctx, c->win, c->at, sizeof c->win);
    if (c->have < n) {
      c->bad = true;
      std::memset(out, 0, n);
      return;
    }
  }
  std::memcpy(out, c->win + (c->at - c->base), n);
  c->at += n;
}

static std::uint8_t u8(cursor *c) {
  std::uint8_t v;
  take(c, &v, 1);
  return v;
}

template <typename T>
static T fixed(cursor *c) {
  T v;
  take(c, &v, sizeof v);
  return v;
}

static std::uint64_t uleb(cursor *c) {
  std::uint64_t v = 0;
  for (int shift = 0; !c->bad; shift += 7) {
    std::uint8_t b = u8(c);
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
    if (shift > 70) c->bad = true;
  }
  return v;
}

static std::int64_t sleb(cursor *c) {
  std::uint64_t v = 0;
  int shift = 0;
  std::uint8_t b = 0;
  for (; !c->bad; shift += 7) {
    b = u8(c);
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
    if (shift > 70) c->bad = true;
  }
  shift += 7;
  if (shift < 64 && (b & 0x40)) v |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(v);
}

// A pointer in the DW_EH_PE encoding `enc`; `data` is the base of datarel.
static std::uintptr_t encoded(cursor *c, std::uint8_t enc, std::uintptr_t data) {
  if (enc == DW_EH_PE_omit) return 0;
  std::uintptr_t here = c->at;
  std::uintptr_t v = 0;
  switch (enc & 0x0f) {
    case DW_EH_PE_absptr: v = fixed<std::uintptr_t>(c); break;
    case DW_EH_PE_uleb128: v = static_cast<std::uintptr_t>(uleb(c)); break;
    case DW_EH_PE_udata2: v = fixed<std::uint16_t>(c); break;
    case DW_EH_PE_udata4: v = fixed<std::uint32_t>(c); break;
    case DW_EH_PE_udata8: v = static_cast<std::uintptr_t>(fixed<std::uint64_t>(c)); break;
    case DW_EH_PE_sleb128: v = static_cast<std::uintptr_t>(sleb(c)); break;
    case DW_EH_PE_sdata2: v = static_cast<std::uintptr_t>(fixed<std::int16_t>(c)); break;
    case DW_EH_PE_sdata4: v = static_cast<std::uintptr_t>(fixed<std::int32_t>(c)); break;
    case DW_EH_PE_sdata8: v = static_cast<std::uintptr_t>(fixed<std::int64_t>(c)); break;
    default: c->bad = true; return 0;
  }
  switch (enc & 0x70) {
    case DW_EH_PE_absptr: break;
    case DW_EH_PE_pcrel: v += here; break;
    case DW_EH_PE_datarel: v += data; break;
    default: c->bad = true; return 0;  // textrel, funcrel, aligned: not in .eh_frame of Linux
  }
  if (enc & DW_EH_PE_indirect) {
    cursor p;
    cursor_init(&p, c->read, c->ctx, v);
    v = fixed<std::uintptr_t>(&p);
    if (p.bad) c->bad = true;
  }
  return v;
}

// ===== Finding the entry of a code address =====

// A module's search table: .eh_frame_hdr, as PT_GNU_EH_FRAME places it.
static std::uintptr_t find_eh_frame_hdr(const code_object &o, unwind_read_fn read, void *ctx) {
  if (!o.header) return 0;
  ElfW(Ehdr) eh;
  if (read(ctx, &eh, o.header, sizeof eh) != sizeof eh || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum > 128)
    return 0;
  ElfW(Phdr) ph[128];
  std::size_t bytes = eh.e_phnum * sizeof ph[0];
  if (read(ctx, ph, o.header + eh.e_phoff, bytes) != bytes) return 0;
  std::uintptr_t bias = 0, hdr = 0;
  bool based = false;
  for (int i = 0; i < eh.e_phnum; i++) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0 && !based) {
      bias = o.header - ph[i].p_vaddr;
      based = true;
    }
    if (ph[i].p_type == PT_GNU_EH_FRAME) hdr = ph[i].p_vaddr;
  }
  return based && hdr ? bias + hdr : 0;
}

// The address of the FDE that may cover `look`, by the binary search table
// of .eh_frame_hdr at hdr; 0 when there is none.
static std::uintptr_t find_fde(std::uintptr_t hdr, std::uintptr_t look, unwind_read_fn read, void *ctx) {
  cursor c;
  cursor_init(&c, read, ctx, hdr);
  std::uint8_t version = u8(&c), frame_enc = u8(&c), count_enc = u8(&c), table_enc = u8(&c);
  if (c.bad || version != 1) return 0;
  encoded(&c, frame_enc, hdr);
  std::uintptr_t count = encoded(&c, count_enc, hdr);
  // The table that linkers write: pairs of 4-byte offsets from hdr.
  if (c.bad || table_enc != (DW_EH_PE_datarel | DW_EH_PE_sdata4) || count == 0 || count > (1u << 26))
    return 0;
  std::uintptr_t table = c.at;
  std::uintptr_t lo = 0, hi = count;  // the entry sought is the last whose start is <= look
  while (hi - lo > 1) {
    std::uintptr_t mid = lo + (hi - lo) / 2;
    std::int32_t start;
    if (read(ctx, &start, table + mid * 8, 4) != 4) return 0;
    if (hdr + static_cast<std::intptr_t>(start) <= look) lo = mid;
    else hi = mid;
  }
  std::int32_t entry[2];
  if (read(ctx, entry, table + lo * 8, 8) != 8) return 0;
  if (hdr + static_cast<std::intptr_t>(entry[0]) > look) return 0;
  return hdr + static_cast<std::intptr_t>(entry[1]);
}

// What a CIE and the FDE of a code address say.
struct fde_info {
  std::uintptr_t pc_begin, pc_end;  // the code it covers
  std::uintptr_t cie_insns, cie_end;  // the CIE's initial instructions
  std::uintptr_t insns, end;          // the FDE's instructions
  std::uint64_t code_align;
  std::int64_t data_align;
  std::uint64_t ra_reg;  // the return address's column
  bool signal_frame;     // 'S': the frame of a signal's return trampoline
  bool has_data;         // 'z': each FDE has augmentation data, after its length
};

// The length field of an entry of .eh_frame; the cursor moves past it.
// Returns the end of the entry (0: the terminator, or unreadable).
static std::uintptr_t entry_end(cursor *c) {
  std::uint64_t len = fixed<std::uint32_t>(c);
  if (len == 0xffffffffu) len = fixed<std::uint64_t>(c);
  if (c->bad || len == 0 || len > (1u << 24)) return 0;
  return c->at + static_cast<std::uintptr_t>(len);
}

static bool parse_cie(std::uintptr_t at, fde_info *f, std::uint8_t *fde_enc, unwind_read_fn read,
                      void *ctx) {
  cursor c;
  cursor_init(&c, read, ctx, at);
  std::uintptr_t end = entry_end(&c);
  if (!end || fixed<std::uint32_t>(&c) != 0) return false;  // a CIE's id is 0 in .eh_frame
  std::uint8_t version = u8(&c);
  if (version != 1 && version != 3) return false;
  char aug[8];
  int n = 0;
  for (char ch; (ch = static_cast<char>(u8(&c))) != '\0' && !c.bad;)
    if (n < 7) aug[n++] = ch;
    else return false;
  aug[n] = '\0';
  if (std::strcmp(aug, "eh") == 0) fixed<std::uintptr_t>(&c);  // an old pointer, unused
  f->code_align = uleb(&c);
  f->data_align = sleb(&c);
  f->ra_reg = version == 1 ? u8(&c) : uleb(&c);
  f->signal_frame = false;
  f->has_data = aug[0] == 'z';
  *fde_enc = DW_EH_PE_absptr;
  if (aug[0] == 'z') {
    std::uint64_t len = uleb(&c);
    std::uintptr_t data_end = c.at + static_cast<std::uintptr_t>(len);
    // The letters' data in order; one not known ends them (its data and
    // what follows are skipped by the length).
    bool known = true;
    for (int i = 1; aug[i] && known && !c.bad; i++) {
      switch (aug[i]) {
        case 'R': *fde_enc = u8(&c); break;
        case 'L': u8(&c); break;  // the LSDA's encoding: unwinding needs no LSDA
        case 'P':  // the personality: not needed either, nor read where it points
          encoded(&c, u8(&c) & ~DW_EH_PE_indirect & 0xff, 0);
          break;
        case 'S': f->signal_frame = true; break;
        case 'B': break;
        default: known = false; break;
      }
    }
    if (c.bad) return false;
    c.at = data_end;
  } else if (aug[0] != '\0' && std::strcmp(aug, "eh") != 0) {
    return false;  // data that cannot be skipped
  }
  f->cie_insns = c.at;
  f->cie_end = end;
  return !c.bad;
}

// The FDE at `at`, if it covers `look`.
static bool parse_fde(std::uintptr_t at, std::uintptr_t look, fde_info *f, unwind_read_fn read, void *ctx) {
  cursor c;
  cursor_init(&c, read, ctx, at);
  std::uintptr_t end = entry_end(&c);
  if (!end) return false;
  std::uintptr_t id_at = c.at;
  std::uint32_t cie_off = fixed<std::uint32_t>(&c);
  if (c.bad || cie_off == 0) return false;  // a CIE, not an FDE
  std::uint8_t enc;
  if (!parse_cie(id_at - cie_off, f, &enc, read, ctx)) return false;
  f->pc_begin = encoded(&c, enc, 0);
  f->pc_end = f->pc_begin + encoded(&c, enc & 0x0f, 0);
  // The augmentation data (the LSDA's pointer) is skipped by its length.
  if (f->has_data) c.at += static_cast<std::uintptr_t>(uleb(&c));
  f->insns = c.at;
  f->end = end;
  return !c.bad && look >= f->pc_begin && look < f->pc_end;
}

// ===== The rules of a frame =====

enum rule_kind : std::uint8_t {
  rule_same,        // the caller's value is the frame's own (unsaved)
  rule_undefined,   // not known
  rule_offset,      // saved at CFA + n
  rule_val_offset,  // is CFA + n
  rule_register,    // is in register n
  rule_expr,        // saved at the address that an expression computes
  rule_val_expr,    // is the value an expression computes
};

struct rule {
  rule_kind kind;
  std::int64_t n;
  std::uintptr_t expr, expr_end;  // the expression's bytes
};

struct row {
  rule reg[unwind_regs_count];
  bool cfa_by_expr;
  std::uint64_t cfa_reg;
  std::int64_t cfa_offset;
  std::uintptr_t cfa_expr, cfa_expr_end;
};

constexpr int states_most = 16;  // DW_CFA_remember_state's depth

struct cfa_program {
  row now, initial;  // initial: after the CIE's instructions (DW_CFA_restore)
  row saved[states_most];
  int depth;
};

// Runs the instructions in [from, to) up to the row of code address look.
// Returns false for an instruction that is not understood or unreadable.
static bool run_cfa(cfa_program *p, const fde_info &f, std::uintptr_t from, std::uintptr_t to,
                    std::uintptr_t look, unwind_read_fn read, void *ctx) {
  cursor c;
  cursor_init(&c, read, ctx, from);
  std::uintptr_t loc = f.pc_begin;
  auto set = [&](std::uint64_t reg, rule_kind kind, std::int64_t n) {
    if (reg < static_cast<std::uint64_t>(unwind_regs_count)) p->now.reg[reg] = {kind, n, 0, 0};
  };
  auto advance = [&](std::uint64_t delta) {
    loc += static_cast<std::uintptr_t>(delta * f.code_align);
    return loc <= look;
  };
  while (c.at < to && !c.bad) {
    std::uint8_t op = u8(&c);
    std::uint8_t low = op & 0x3f;
    switch (op >> 6) {
      case 1:
        if (!advance(low)) return true;
        continue;
      case 2: set(low, rule_offset, static_cast<std::int64_t>(uleb(&c)) * f.data_align); continue;
      case 3:
        if (low < unwind_regs_count) p->now.reg[low] = p->initial.reg[low];
        continue;
      default: break;
    }
    switch (op) {
      case DW_CFA_nop: break;
      case DW_CFA_set_loc: {
        std::uintptr_t to_loc = encoded(&c, DW_EH_PE_absptr, 0);
        if (to_loc > look) return true;
        loc = to_loc;
        break;
      }
      case DW_CFA_advance_loc1:
        if (!advance(u8(&c))) return true;
        break;
      case DW_CFA_advance_loc2:
        if (!advance(fixed<std::uint16_t>(&c))) return true;
        break;
      case DW_CFA_advance_loc4:
        if (!advance(fixed<std::uint32_t>(&c))) return true;
        break;
      case DW_CFA_offset_extended: {
        std::uint64_t reg = uleb(&c);
        set(reg, rule_offset, static_cast<std::int64_t>(uleb(&c)) * f.data_align);
        break;
      }
      case DW_CFA_offset_extended_sf: {
        std::uint64_t reg = uleb(&c);
        set(reg, rule_offset, sleb(&c) * f.data_align);
        break;
      }
      case DW_CFA_GNU_negative_offset_extended: {
        std::uint64_t reg = uleb(&c);
        set(reg, rule_offset, -static_cast<std::int64_t>(uleb(&c)) * f.data_align);
        break;
      }
      case DW_CFA_val_offset: {
        std::uint64_t reg = uleb(&c);
        set(reg, rule_val_offset, static_cast<std::int64_t>(uleb(&c)) * f.data_align);
        break;
      }
      case DW_CFA_val_offset_sf: {
        std::uint64_t reg = uleb(&c);
        set(reg, rule_val_offset, sleb(&c) * f.data_align);
        break;
      }
      case DW_CFA_restore_extended: {
        std::uint64_t reg = uleb(&c);
        if (reg < static_cast<std::uint64_t>(unwind_regs_count)) p->now.reg[reg] = p->initial.reg[reg];
        break;
      }
      case DW_CFA_undefined: set(uleb(&c), rule_undefined, 0); break;
      case DW_CFA_same_value: set(uleb(&c), rule_same, 0); break;
      case DW_CFA_register: {
        std::uint64_t reg = uleb(&c);
        set(reg, rule_register, static_cast<std::int64_t>(uleb(&c)));
        break;
      }
      case DW_CFA_remember_state:
        if (p->depth == states_most) return false;
        p->saved[p->depth++] = p->now;
        break;
      case DW_CFA_restore_state:  // the whole row, the CFA's rule with it
        if (p->depth == 0) return false;
        p->now = p->saved[--p->depth];
        break;
      case DW_CFA_def_cfa:
        p->now.cfa_by_expr = false;
        p->now.cfa_reg = uleb(&c);
        p->now.cfa_offset = static_cast<std::int64_t>(uleb(&c));
        break;
      case DW_CFA_def_cfa_sf:
        p->now.cfa_by_expr = false;
        p->now.cfa_reg = uleb(&c);
        p->now.cfa_offset = sleb(&c) * f.data_align;
        break;
      case DW_CFA_def_cfa_register:
        p->now.cfa_by_expr = false;
        p->now.cfa_reg = uleb(&c);
        break;
      case DW_CFA_def_cfa_offset: p->now.cfa_offset = static_cast<std::int64_t>(uleb(&c)); break;
      case DW_CFA_def_cfa_offset_sf: p->now.cfa_offset = sleb(&c) * f.data_align; break;
      case DW_CFA_def_cfa_expression: {
        std::uint64_t len = uleb(&c);
        p->now.cfa_by_expr = true;
        p->now.cfa_expr = c.at;
        p->now.cfa_expr_end = c.at + static_cast<std::uintptr_t>(len);
        c.at = p->now.cfa_expr_end;
        break;
      }
      case DW_CFA_expression:
      case DW_CFA_val_expression: {
        std::uint64_t reg = uleb(&c);
        std::uint64_t len = uleb(&c);
        if (reg < static_cast<std::uint64_t>(unwind_regs_count))
          p->now.reg[reg] = {op == DW_CFA_expression ? rule_expr : rule_val_expr, 0, c.at,
                             c.at + static_cast<std::uintptr_t>(len)};
        c.at += static_cast<std::uintptr_t>(len);
        break;
      }
      case DW_CFA_GNU_args_size: uleb(&c); break;
      case DW_CFA_GNU_window_save:  // 0x2d: AArch64's return-address signing; nothing here
        break;
      default: return false;
    }
  }
  return !c.bad;
}

// ===== DWARF expressions =====

// Evaluates the expression in [from, to) over the registers `regs`, with
// `push` on the stack first (the CFA, for a register's rule); false when
// it cannot be evaluated.
static bool evaluate(std::uintptr_t from, std::uintptr_t to, const unwind_regs &regs, bool push,
                     std::uintptr_t first, unwind_read_fn read, void *ctx, std::uintptr_t *out) {
  std::uintptr_t st[64];
  int n = 0;
  if (push) st[n++] = first;
  cursor c;
  cursor_init(&c, read, ctx, from);
  auto reg = [&](std::uint64_t r, std::uintptr_t *v) {
    if (r >= static_cast<std::uint64_t>(unwind_regs_count) || !(regs.known & (1u << r))) return false;
    *v = regs.r[r];
    return true;
  };
  for (int steps = 0; c.at < to && !c.bad; steps++) {
    if (steps > 1000 || n >= 62) return false;
    std::uint8_t op = u8(&c);
    std::uintptr_t a, b, v;
    if (op >= DW_OP_lit0 && op <= DW_OP_lit31) {
      st[n++] = op - DW_OP_lit0;
      continue;
    }
    if (op >= DW_OP_breg0 && op <= DW_OP_breg31) {
      if (!reg(op - DW_OP_breg0, &v)) return false;
      st[n++] = v + static_cast<std::uintptr_t>(sleb(&c));
      continue;
    }
    if (op >= DW_OP_reg0 && op <= DW_OP_reg31) return false;  // a location, not a value
    // The binary operations take two operands.
    bool binary = (op >= DW_OP_and && op <= DW_OP_xor && op != DW_OP_neg && op != DW_OP_not &&
                   op != DW_OP_plus_uconst) ||
                  (op >= DW_OP_eq && op <= DW_OP_ne);
    if (binary) {
      if (n < 2) return false;
      b = st[--n];
      a = st[--n];
      std::intptr_t sa = static_cast<std::intptr_t>(a), sb = static_cast<std::intptr_t>(b);
      switch (op) {
        case DW_OP_and: v = a & b; break;
        case DW_OP_div:
          if (sb == 0) return false;
          v = static_cast<std::uintptr_t>(sa / sb);
          break;
        case DW_OP_minus: v = a - b; break;
        case DW_OP_mod:
          if (b == 0) return false;
          v = a % b;
          break;
        case DW_OP_mul: v = a * b; break;
        case DW_OP_or: v = a | b; break;
        case DW_OP_plus: v = a + b; break;
        case DW_OP_shl: v = b < 64 ? a << b : 0; break;
        case DW_OP_shr: v = b < 64 ? a >> b : 0; break;
        case DW_OP_shra: v = static_cast<std::uintptr_t>(b < 64 ? sa >> b : (sa < 0 ? -1 : 0)); break;
        case DW_OP_xor: v = a ^ b; break;
        case DW_OP_eq: v = sa == sb; break;
        case DW_OP_ge: v = sa >= sb; break;
        case DW_OP_gt: v = sa > sb; break;
        case DW_OP_le: v = sa <= sb; break;
        case DW_OP_lt: v = sa < sb; break;
        case DW_OP_ne: v = sa != sb; break;
        default: return false;
      }
      st[n++] = v;
      continue;
    }
    switch (op) {
      case DW_OP_addr: st[n++] = fixed<std::uintptr_t>(&c); break;
      case DW_OP_const1u: st[n++] = u8(&c); break;
      case DW_OP_const1s: st[n++] = static_cast<std::uintptr_t>(fixed<std::int8_t>(&c)); break;
      case DW_OP_const2u: st[n++] = fixed<std::uint16_t>(&c); break;
      case DW_OP_const2s: st[n++] = static_cast<std::uintptr_t>(fixed<std::int16_t>(&c)); break;
      case DW_OP_const4u: st[n++] = fixed<std::uint32_t>(&c); break;
      case DW_OP_const4s: st[n++] = static_cast<std::uintptr_t>(fixed<std::int32_t>(&c)); break;
      case DW_OP_const8u: st[n++] = static_cast<std::uintptr_t>(fixed<std::uint64_t>(&c)); break;
      case DW_OP_const8s: st[n++] = static_cast<std::uintptr_t>(fixed<std::int64_t>(&c)); break;
      case DW_OP_constu: st[n++] = static_cast<std::uintptr_t>(uleb(&c)); break;
      case DW_OP_consts: st[n++] = static_cast<std::uintptr_t>(sleb(&c)); break;
      case DW_OP_dup:
        if (n < 1) return false;
        st[n] = st[n - 1];
        n++;
        break;
      case DW_OP_drop:
        if (n < 1) return false;
        n--;
        break;
      case DW_OP_over:
        if (n < 2) return false;
        st[n] = st[n - 2];
        n++;
        break;
      case DW_OP_pick: {
        std::uint8_t i = u8(&c);
        if (i >= n) return false;
        st[n] = st[n - 1 - i];
        n++;
        break;
      }
      case DW_OP_swap:
        if (n < 2) return false;
        v = st[n - 1], st[n - 1] = st[n - 2], st[n - 2] = v;
        break;
      case DW_OP_rot:
        if (n < 3) return false;
        v = st[n - 1], st[n - 1] = st[n - 2], st[n - 2] = st[n - 3], st[n - 3] = v;
        break;
      case DW_OP_abs:
        if (n < 1) return false;
        if (static_cast<std::intptr_t>(st[n - 1]) < 0) st[n - 1] = 0 - st[n - 1];
        break;
      case DW_OP_neg:
        if (n < 1) return false;
        st[n - 1] = 0 - st[n - 1];
        break;
      case DW_OP_not:
        if (n < 1) return false;
        st[n - 1] = ~st[n - 1];
        break;
      case DW_OP_plus_uconst:
        if (n < 1) return false;
        st[n - 1] += static_cast<std::uintptr_t>(uleb(&c));
        break;
      case DW_OP_deref:
      case DW_OP_deref_size: {
        if (n < 1) return false;
        std::size_t size = op == DW_OP_deref ? sizeof(std::uintptr_t) : u8(&c);
        if (size == 0 || size > sizeof(std::uintptr_t)) return false;
        v = 0;
        if (read(ctx, &v, st[n - 1], size) != size) return false;
        st[n - 1] = v;
        break;
      }
      case DW_OP_bregx: {
        std::uint64_t r = uleb(&c);
        if (!reg(r, &v)) return false;
        st[n++] = v + static_cast<std::uintptr_t>(sleb(&c));
        break;
      }
      case DW_OP_skip: {
        std::int16_t d = fixed<std::int16_t>(&c);
        c.at += static_cast<std::uintptr_t>(static_cast<std::intptr_t>(d));
        break;
      }
      case DW_OP_bra: {
        std::int16_t d = fixed<std::int16_t>(&c);
        if (n < 1) return false;
        if (st[--n] != 0) c.at += static_cast<std::uintptr_t>(static_cast<std::intptr_t>(d));
        break;
      }
      case DW_OP_nop: break;
      default: return false;
    }
  }
  if (c.bad || n < 1) return false;
  *out = st[n - 1];
  return true;
}

// ===== One step =====

// The caller's registers of the frame `in`, by the FDE of its code; false
// when they cannot be had.  *outermost: the frame has no caller.
static bool step_by_cfi(const code_object &o, std::uintptr_t hdr, const unwind_regs &in,
                        unwind_regs *out, bool *outermost, unwind_read_fn read, void *ctx) {
  std::uintptr_t pc = in.r[unwind_pc];
  std::uintptr_t look = in.exact ? pc : pc - 1;
  std::uintptr_t at = find_fde(hdr, look, read, ctx);
  fde_info f = {};
  if (!at || !parse_fde(at, look, &f, read, ctx)) return false;
  if (f.ra_reg >= static_cast<std::uint64_t>(unwind_regs_count)) return false;
  (void)o;
  static_assert(sizeof(cfa_program) < 16 * 1024, "the program's state lives on the stack");
  cfa_program p;
  std::memset(&p, 0, sizeof p);
  for (rule &r : p.now.reg) r.kind = rule_same;
  if (!run_cfa(&p, f, f.cie_insns, f.cie_end, ~std::uintptr_t{0}, read, ctx)) return false;
  p.initial = p.now;
  p.depth = 0;
  if (!run_cfa(&p, f, f.insns, f.end, look, read, ctx)) return false;
  const row &r = p.now;
  std::uintptr_t cfa;
  if (r.cfa_by_expr) {
    if (!evaluate(r.cfa_expr, r.cfa_expr_end, in, false, 0, read, ctx, &cfa)) return false;
  } else {
    if (r.cfa_reg >= static_cast<std::uint64_t>(unwind_regs_count) || !(in.known & (1u << r.cfa_reg)))
      return false;
    cfa = in.r[r.cfa_reg] + static_cast<std::uintptr_t>(r.cfa_offset);
  }
  out->known = 0;
  for (int i = 0; i < unwind_regs_count; i++) {
    const rule &x = r.reg[i];
    std::uintptr_t v = 0, where = 0;
    bool ok = false;
    switch (x.kind) {
      case rule_same:
        ok = (in.known >> i) & 1;
        v = in.r[i];
        break;
      case rule_undefined: break;
      case rule_offset:
        where = cfa + static_cast<std::uintptr_t>(x.n);
        ok = read(ctx, &v, where, sizeof v) == sizeof v;
        break;
      case rule_val_offset:
        v = cfa + static_cast<std::uintptr_t>(x.n);
        ok = true;
        break;
      case rule_register:
        ok = x.n >= 0 && x.n < unwind_regs_count && ((in.known >> x.n) & 1);
        if (ok) v = in.r[x.n];
        break;
      case rule_expr:
        ok = evaluate(x.expr, x.expr_end, in, true, cfa, read, ctx, &where) &&
             read(ctx, &v, where, sizeof v) == sizeof v;
        break;
      case rule_val_expr: ok = evaluate(x.expr, x.expr_end, in, true, cfa, read, ctx, &v); break;
    }
    if (i == static_cast<int>(f.ra_reg) && x.kind == rule_undefined) {
      *outermost = true;  // the thread's first frame says it has no caller
      return true;
    }
    // A register saved in memory that cannot be read: the walk cannot go on
    // where it is the return address or the stack pointer.
    if (!ok && x.kind != rule_undefined && x.kind != rule_same &&
        (i == static_cast<int>(f.ra_reg) || i == unwind_sp))
      return false;
    if (ok) {
      out->r[i] = v;
      out->known |= 1u << i;
    }
  }
  if (r.reg[unwind_sp].kind == rule_same) {  // the caller's stack pointer is the CFA
    out->r[unwind_sp] = cfa;
    out->known |= 1u << unwind_sp;
  }
  if (!((out->known >> f.ra_reg) & 1)) return false;
  out->r[unwind_pc] = out->r[f.ra_reg];
  out->known |= 1u << unwind_pc;
  // The frame interrupted by a signal stands at its instruction itself.
  out->exact = f.signal_frame;
  *outermost = out->r[unwind_pc] == 0;
  return true;
}

// The caller's registers of a frame whose exact code address lies in no
// module's code: it was called there (through a bad pointer), and the
// call's return address is the word at its stack pointer.
static bool step_from_bad_call(const unwind_regs &in, unwind_regs *out, unwind_read_fn read, void *ctx) {
#if defined(__x86_64__)
  if (!((in.known >> unwind_sp) & 1)) return false;
  std::uintptr_t ret;
  if (read(ctx, &ret, in.r[unwind_sp], sizeof ret) != sizeof ret) return false;
  *out = in;
  out->r[unwind_pc] = ret;
  out->r[unwind_sp] = in.r[unwind_sp] + sizeof ret;
  out->exact = false;
  return true;
#else
  (void)in, (void)out, (void)read, (void)ctx;
  return false;
#endif
}

// ===== The walk =====

// The modules whose search table was found, by object index, for a walk.
struct hdr_cache {
  int object[8];
  std::uintptr_t hdr[8];
  int n;
};

static std::uintptr_t hdr_of(hdr_cache *cache, const object_table &objects, int k, unwind_read_fn read,
                             void *ctx) {
  for (int i = 0; i < cache->n; i++)
    if (cache->object[i] == k) return cache->hdr[i];
  std::uintptr_t hdr = find_eh_frame_hdr(objects.o[k], read, ctx);
  int slot = cache->n < 8 ? cache->n++ : k % 8;
  cache->object[slot] = k;
  cache->hdr[slot] = hdr;
  return hdr;
}

unwind_end unwind_stack(const object_table &objects, const unwind_regs &start, unwind_read_fn read,
                        void *read_ctx, unwind_frame_fn each, void *each_ctx) {
  unwind_regs regs = start;
  hdr_cache cache;
  cache.n = 0;
  if (!((regs.known >> unwind_pc) & 1)) return unwind_end::broken;
  for (;;) {
    unwind_frame f = {regs.r[unwind_pc], (regs.known >> unwind_sp) & 1 ? regs.r[unwind_sp] : 0,
                      regs.exact};
    if (!each(each_ctx, f)) return unwind_end::stopped;
    if (!unwind_supported) return unwind_end::broken;
    std::uintptr_t look = regs.exact ? f.pc : f.pc - 1;
    int k = object_code_at(objects, look);
    unwind_regs next;
    bool outermost = false;
    if (k < 0) {
      // Not in any module's code: nothing there is read.  Only a frame that
      // stands at its instruction can have been entered by a bad call.
      if (!regs.exact || !step_from_bad_call(regs, &next, read, read_ctx)) return unwind_end::broken;
    } else {
      std::uintptr_t hdr = hdr_of(&cache, objects, k, read, read_ctx);
      if (!hdr || !step_by_cfi(objects.o[k], hdr, regs, &next, &outermost, read, read_ctx))
        return unwind_end::broken;
      if (outermost) return unwind_end::outermost;
      // A caller's frame lies further up the stack, but for the step out of
      // a signal's trampoline, which may leave an alternate stack.
      bool up = next.r[unwind_sp] > f.sp || next.exact;
      if (!((next.known >> unwind_sp) & 1) || !up) return unwind_end::broken;
    }
    regs = next;
  }
}

// ===== Signal contexts =====

void unwind_regs_from_context(const void *ucontext, unwind_regs *out) {
  const ucontext_t *uc = static_cast<const ucontext_t *>(ucontext);
#if defined(__x86_64__)
  static const int greg[unwind_regs_count] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                              REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                              REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < unwind_regs_count; i++)
    out->r[i] = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[greg[i]]);
  out->known = (1u << unwind_regs_count) - 1;
#else
  (void)uc;
  out->known = 0;
#endif
  out->exact = true;
}

}  // namespace monitor
