/* SPDX-License-Identifier: MIT */
/* dbg_sites.h -- the machinery behind the dbg macro of <monitor/dbg.h>:
 * each checkpoint's static site record, the objects' lists of records, the
 * inline test of a site's gate (asm goto on x86-64), the USDT probe notes,
 * and the macro itself in its three versions (C++, GCC's C, Clang's C) and
 * compiled out.  No interface of its own: it may change with any version,
 * and a host never includes it; <monitor/dbg.h> does, at its end.  (The
 * gate, the silence word and the key, explained once: the monitor's
 * docs/internals.md.) */
#ifndef MONITOR_DBG_H
#error "include <monitor/dbg.h>, not <monitor/dbg_sites.h>"
#elif !defined(MONITOR_DBG_SITES_H)
#define MONITOR_DBG_SITES_H

#ifdef __cplusplus
extern "C" {
#endif

/* ===== Call sites ===== */

#if (defined(__GNUC__) || defined(__clang__)) && !defined(MONITOR_DISABLE)

/* One checkpoint's place in the host's source, placed by the dbg macro in a
 * static record of its own.  The SITES command lists them all. */
struct dbg_site {
  const char *file;            /* __FILE__ as the compiler named it */
  const char *label;           /* the label, when it is a literal; else null */
  int line;                    /* __LINE__ */
  int level;                   /* the level: constant, or the last one called with */
  int flags;                   /* DBG_SITE_LITERAL, DBG_SITE_CONST_LEVEL */
  int ran;                     /* 1 once a checkpoint with a label not a literal ran */
  unsigned long long silent;   /* literal labels: the silence word, see below */
  const char *last;            /* other labels: the one it was last called with */
  unsigned int gate;           /* 0 while the site may pass without a call, see below */
  unsigned int text_turn;      /* other labels: odd while `text` is rewritten */
  unsigned long long text_silent; /* other labels: the silence word of `text` */
  char text[40];               /* other labels: the last text decided on, if it fitted */
  const void *code;            /* where the site's inline test is, once it ran */
  const char *func;            /* __func__ of the function that holds the site */
};
#define DBG_SITE_LITERAL 1     /* the label is a string literal or a null pointer */
#define DBG_SITE_CONST_LEVEL 2 /* the level is a constant */

/* The gate of a site: 0 while the site may pass with no call.  Only the
 * monitor writes it, and only for a literal label at a constant level: it
 * decides every such site whenever it publishes settings, and shuts every
 * gate before a prompt opens or a break-in is taken, so a site whose gate
 * is 0 is silent now, and its inline test is one compare with memory and
 * one branch.  A record starts with its gate shut. */
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define DBG_SITE_GATE_SHUT 0x100u
#else
#define DBG_SITE_GATE_SHUT 0x10000u
#endif

/* Every object (the program, each shared object) that includes this header
 * hands the monitor the bounds of its own records once, from a constructor,
 * and takes them back from a destructor when it is unloaded. */
struct dbg_site_object {
  struct dbg_site **start, **stop;  /* the object's section monitor_sites */
  struct dbg_site_object *next;     /* the monitor's list of objects */
  int attached;
  unsigned short *semaphore;        /* the object's USDT semaphore, or null */
};
void dbg_sites_attach(struct dbg_site_object *object, struct dbg_site **start,
                      struct dbg_site **stop);
void dbg_sites_detach(struct dbg_site_object *object);

/* The key of the settings published now: their generation above the low 17
 * bits.  A literal site's silence word is the key of the settings it was
 * decided under, with 65536 less the least silent level (biased by 32768) in
 * the low bits, or 0 when it is silent at no level: the site is silent while
 * its word is at least the key with the level's own part, dbg_level_key_
 * below.  The key only grows; any change of what a checkpoint decides on
 * makes it grow.  A label that is not a literal keeps the same word for the
 * text it was last decided on. */
extern unsigned long long dbg_silence_key;

/* The decision for a site: 1 when the checkpoint is silent.  It refreshes a
 * literal site's silence word, or notes the label and level of a site whose
 * label is not a literal (called first for those, without the variadic
 * call's cost). */
int dbg_site_silent(struct dbg_site *site, const char *stop, int level);

/* The checkpoint of a site that is not silent: for a literal site whose
 * inline test missed, the decision of dbg_site_silent first; for any other
 * site, which dbg_site_silent has just decided on, none.  Then all that dbg
 * does.  Cold: the compiler keeps the call and its arguments' set-up out of
 * the host's hot code. */
void dbg_site_call_(struct dbg_site *site, const char *stop, int level, const char *format, ...)
    __attribute__((cold));

/* Every site of the macro is a USDT probe monitor:checkpoint (label, level,
 * file, line) where <sys/sdt.h> is installed, and each object has one
 * semaphore for its probes, which a tracer (bpftrace, perf, SystemTap)
 * raises while it listens.  While it is raised, the monitor keeps the
 * object's gates shut, from its next publication, prompt or attaching on,
 * so that every call of a site reaches its probe, silent or not. */
#if defined(__has_include)
#if __has_include(<sys/sdt.h>) && defined(__x86_64__)
#define DBG_SITE_USDT_ 1
#endif
#endif
#if defined(DBG_SITE_USDT_) && !defined(MONITOR_NO_SITES)
__attribute__((weak, visibility("hidden"), section(".probes"), used))
unsigned short dbg_sdt_semaphore_ = 0;
#define DBG_SDT_TRACED_() (__atomic_load_n(&dbg_sdt_semaphore_, __ATOMIC_RELAXED) != 0)
#define DBG_SDT_SEMAPHORE_ &dbg_sdt_semaphore_
#else
#define DBG_SDT_TRACED_() 0
#define DBG_SDT_SEMAPHORE_ 0
#endif

/* A level's part of the test: 32768 less the level, kept to 1 ... 65536, so
 * that a silence word whose low bits are 0 passes at no level. */
static __inline__ unsigned long long dbg_level_key_(int level) {
  return level >= 32767 ? 1ULL : level <= -32768 ? 65536ULL : (unsigned long long)(32768 - level);
}

/* dbg_on's decision (<monitor/dbg.h>): 1 when a checkpoint of this label and
 * level would not be silent.  `word`, when not null, is the caller's cache
 * for a literal label, kept as a site's silence word is. */
int dbg_on_decide_(unsigned long long *word, const char *label, int level);
/* MONITOR_MAX_LEVEL=n: dbg_on of a constant level above n is 0, since the
 * checkpoint it asks about is compiled out; its arguments are not evaluated. */
#if defined(MONITOR_MAX_LEVEL)
#define DBG_ON_LEVEL_OFF_(level) (__builtin_constant_p(level) && (level) > (MONITOR_MAX_LEVEL))
#else
#define DBG_ON_LEVEL_OFF_(level) 0
#endif
#define dbg_on(label, level) (DBG_ON_LEVEL_OFF_(level) ? 0 : dbg_on_live_(label, level))
#define dbg_on_live_(label, level)                                                        \
  __extension__({                                                                         \
    static unsigned long long dbg_on_word_ = 0;                                           \
    const char *dbg_on_label_ = (label);                                                  \
    int dbg_on_level_ = (level);                                                          \
    __builtin_constant_p(label) &&                                                        \
            __atomic_load_n(&dbg_on_word_, __ATOMIC_RELAXED) >=                           \
                (__atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED) |                    \
                 dbg_level_key_(dbg_on_level_))                                           \
        ? 0                                                                               \
        : dbg_on_decide_(__builtin_constant_p(label) ? &dbg_on_word_ : 0, dbg_on_label_,  \
                         dbg_on_level_);                                                  \
  })

/* One load and compare: the site was found silent at this level under the
 * settings published now, and no tracer listens. */
static __inline__ int dbg_site_passes_(struct dbg_site *site, int level) {
  return __atomic_load_n(&site->silent, __ATOMIC_RELAXED) >=
             (__atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED) | dbg_level_key_(level)) &&
         !DBG_SDT_TRACED_();
}

#if !defined(MONITOR_NO_SITES)
/* The bounds of this object's records: hidden, so each object has its own. */
extern struct dbg_site *__start_monitor_sites[] __attribute__((weak, visibility("hidden")));
extern struct dbg_site *__stop_monitor_sites[] __attribute__((weak, visibility("hidden")));
__attribute__((weak, visibility("hidden"))) struct dbg_site_object dbg_site_object_ = {0, 0, 0, 0, 0};
void dbg_sites_attach_(void);
void dbg_sites_detach_(void);
__attribute__((weak, visibility("hidden"), constructor)) void dbg_sites_attach_(void) {
  dbg_site_object_.semaphore = DBG_SDT_SEMAPHORE_;
  dbg_sites_attach(&dbg_site_object_, __start_monitor_sites, __stop_monitor_sites);
}
__attribute__((weak, visibility("hidden"), destructor)) void dbg_sites_detach_(void) {
  dbg_sites_detach(&dbg_site_object_);
}
#endif

/* MONITOR_NO_FRAME_POINTERS (which the package defines where it was asked
 * for no frame-pointer options, MONITOR_FRAME_POINTERS=OFF): each object
 * tells the monitor, so that STACK can say why its walk may break. */
#if defined(MONITOR_NO_FRAME_POINTERS)
void dbg_site_no_frame_pointers_(void);
void dbg_site_frame_note_(void);
__attribute__((weak, visibility("hidden"), constructor)) void dbg_site_frame_note_(void) {
  dbg_site_no_frame_pointers_();
}
#endif

#endif /* (__GNUC__ || __clang__) && !MONITOR_DISABLE */

/* dbg_on with other compilers: the decision every time. */
#if !defined(MONITOR_DISABLE) && !defined(dbg_on)
int dbg_on_decide_(unsigned long long *word, const char *label, int level);
#define dbg_on(label, level) dbg_on_decide_(0, (label), (level))
#endif

#ifdef __cplusplus
}
#endif

/* ===== The dbg macro ===== */

/* A checkpoint compiled out (MONITOR_DISABLE, or a level above
 * MONITOR_MAX_LEVEL) is never called: this only lets the compiler check its
 * arguments against the format. */
static __inline__ DBG_PRINTF_FORMAT(3, 4) int dbg_format_only_(const char *stop, int level,
                                                               const char *format, ...) {
  (void)stop;
  (void)level;
  (void)format;
  return 0;
}

#if (defined(__GNUC__) || defined(__clang__)) && !defined(MONITOR_NO_SITES) && !defined(MONITOR_DISABLE)

#if defined(__has_attribute)
#if __has_attribute(retain)
#define DBG_SITE_RETAIN_ , retain
#endif
#endif
#ifndef DBG_SITE_RETAIN_
#define DBG_SITE_RETAIN_
#endif

/* MONITOR_MAX_LEVEL=n: a checkpoint whose level is a constant above n is
 * compiled out, as under MONITOR_DISABLE: its arguments are not evaluated
 * (the compiler still checks them against the format), and it has no site
 * record, so SITES does not list it and it can never stop, be watched at or
 * take a break-in. */
#if defined(MONITOR_MAX_LEVEL)
#define DBG_LEVEL_OFF_(level) (__builtin_constant_p(level) && (level) > (MONITOR_MAX_LEVEL))
#else
#define DBG_LEVEL_OFF_(level) 0
#endif
#define DBG_KEPT_OUT_(stop, level, ...) (void)sizeof(dbg_format_only_((stop), (level), __VA_ARGS__))

/* The record of one site, and its entry in the section monitor_sites: the
 * label and the level are kept where they are constants. */
#define DBG_SITE_RECORD_(stop, level)                                                     \
  static struct dbg_site dbg_site_ __attribute__((aligned(sizeof(void *)))) = {           \
      __FILE__, __builtin_constant_p(stop) ? (stop) : (const char *)0, __LINE__,          \
      __builtin_constant_p(level) ? (level) : 0,                                          \
      (__builtin_constant_p(stop) ? DBG_SITE_LITERAL : 0) |                               \
          (__builtin_constant_p(level) ? DBG_SITE_CONST_LEVEL : 0),                       \
      0, 0, 0, DBG_SITE_GATE_SHUT, 0, 0, {0}, 0, __func__};                                  \
  DBG_SITE_ENTRY_(level)

#if defined(__cplusplus) && !defined(__clang__) && defined(__x86_64__)
/* g++ refuses a named section that holds both statics of inline functions
 * (COMDAT) and others in one translation unit, so the entry is written by
 * the assembler. */
#define DBG_SITE_ENTRY_(level)                                                            \
  __asm__ __volatile__(".pushsection monitor_sites,\"awR\",@progbits\n\t.balign 8\n\t"     \
                       ".quad %p0\n\t.popsection" ::"X"(&dbg_site_))
#else
/* A site compiled out by MONITOR_MAX_LEVEL leaves a null entry, which the
 * monitor skips, and no record. */
#define DBG_SITE_ENTRY_(level)                                                            \
  static struct dbg_site *dbg_site_entry_                                                 \
      __attribute__((section("monitor_sites"), used, aligned(sizeof(void *)) DBG_SITE_RETAIN_)) = \
          DBG_LEVEL_OFF_(level) ? (struct dbg_site *)0 : &dbg_site_
#endif

/* The note of each probe is in the format of <sys/sdt.h>. */
#if defined(__clang__)
#define DBG_ASM_SYM_ "%c"
#define DBG_ASM_SYM_C_ "i"
#else
#define DBG_ASM_SYM_ "%p"
#define DBG_ASM_SYM_C_ "X"
#endif
#if defined(DBG_SITE_USDT_)
#define DBG_SDT_SEMA_ "dbg_sdt_semaphore_"
/* The note of one probe at the nop labelled 990, its arguments as given,
 * its semaphore at operand 0. */
#define DBG_SDT_NOTE_(args)                                                               \
  ".pushsection .note.stapsdt,\"?\",\"note\"\n\t.balign 4\n\t"                            \
  ".4byte 992f-991f, 994f-993f, 3\n"                                                      \
  "991: .asciz \"stapsdt\"\n"                                                             \
  "992: .balign 4\n"                                                                      \
  "993: .8byte 990b\n\t.8byte _.stapsdt.base\n\t.8byte " DBG_SDT_SEMA_ "\n\t"             \
  ".asciz \"monitor\"\n\t.asciz \"checkpoint\"\n\t.asciz \"" args "\"\n"                  \
  "994: .balign 4\n\t.popsection\n\t"                                                     \
  ".ifndef _.stapsdt.base\n\t"                                                            \
  ".pushsection .stapsdt.base,\"aG\",\"progbits\",.stapsdt.base,comdat\n\t"               \
  ".weak _.stapsdt.base\n\t.hidden _.stapsdt.base\n"                                      \
  "_.stapsdt.base: .space 1\n\t.size _.stapsdt.base, 1\n\t.popsection\n\t.endif\n\t"
#endif

/* The inline test of a site's gate, for a literal label at a constant level:
 * 1 unless the gate is 0.  Optimized, on x86-64, one compare with memory and
 * one branch; the probe sits in a stub of its own, which loads its two
 * addresses itself and goes on to the compiler's cold path.  The stub's
 * section is cold text that the linker places with .text.unlikely, but not
 * that section itself: the compiler counts its cold part's exception table
 * from where its .text.unlikely begins. */
#if defined(__x86_64__) && defined(__OPTIMIZE__)
#if defined(DBG_SITE_USDT_)
/* The probe's label and file name are read through the record's address,
 * one register for both. */
#define DBG_GATE_PROBE_                                                                   \
  DBG_GATE_SITE_ADDR_ "990: nop\n\t" DBG_SDT_NOTE_("8@8(%%rax) -4@$%c2 8@(%%rax) -4@$%c4")
#else
#define DBG_GATE_PROBE_
#endif
#if defined(__PIC__) && !defined(__PIE__)
/* In a shared object a record may be the program's (a static of an inline
 * function): reached as the compiler reaches it, and no code noted. */
#define DBG_GATE_TEST_ "cmpl $0, %0\n\t"
#define DBG_GATE_GATE_C_ "m"(site->gate)
#define DBG_GATE_NOTE_CODE_
#define DBG_GATE_CODE_C_ "m"(site->code)
#define DBG_GATE_SITE_C_ "m"(*site)
#define DBG_GATE_SITE_ADDR_ "lea %6, %%rax\n"
#else
#define DBG_GATE_TEST_ "cmpl $0, " DBG_ASM_SYM_ "0(%%rip)\n\t"
#define DBG_GATE_GATE_C_ DBG_ASM_SYM_C_(&site->gate)
/* The address of the test, in the function's hot part, noted in the record
 * on the first call, so that a backtrace can name the function whose cold
 * part calls the monitor. */
#define DBG_GATE_NOTE_CODE_                                                               \
  "lea 881b(%%rip), %%rax\n\tcmp %%rax, " DBG_ASM_SYM_ "5(%%rip)\n\tje 882f\n\t"           \
  "mov %%rax, " DBG_ASM_SYM_ "5(%%rip)\n"                                                 \
  "882:\n\t"
#define DBG_GATE_CODE_C_ DBG_ASM_SYM_C_(&site->code)
#define DBG_GATE_SITE_C_ DBG_ASM_SYM_C_(site)
#define DBG_GATE_SITE_ADDR_ "lea " DBG_ASM_SYM_ "6(%%rip), %%rax\n"
#endif
static __inline__ __attribute__((always_inline)) int dbg_gate_open_(struct dbg_site *site,
                                                                     const char *stop, int level,
                                                                     const char *file, int line) {
  __asm__ goto("881: " DBG_GATE_TEST_ "jne 880f\n\t"
               ".pushsection .text.unlikely.monitor_probe,\"ax?\",@progbits\n"
               "880:\n\tadd $-128, %%rsp\n\tpush %%rax\n\t" DBG_GATE_NOTE_CODE_
               DBG_GATE_PROBE_ "pop %%rax\n\tsub $-128, %%rsp\n\t"
               "jmp %l[open]\n\t.popsection"
               : : DBG_GATE_GATE_C_, DBG_ASM_SYM_C_(stop), "n"(level), DBG_ASM_SYM_C_(file),
                 "n"(line), DBG_GATE_CODE_C_, DBG_GATE_SITE_C_ : "cc" : open);
  return 0;
open:
  return 1;
}
#define DBG_GATE_PROBED_ 1
#else
static __inline__ __attribute__((always_inline)) int dbg_gate_open_(struct dbg_site *site,
                                                                     const char *stop, int level,
                                                                     const char *file, int line) {
  (void)stop;
  (void)level;
  (void)file;
  (void)line;
  return __atomic_load_n(&site->gate, __ATOMIC_RELAXED) != 0;
}
#endif

/* The probe elsewhere: optimized, on the cold path behind the gate, or
 * behind a test of the semaphore; unoptimized, first. */
#if defined(DBG_SITE_USDT_)
#define DBG_PROBE_AT_(stop, level, file, line)                                            \
  __asm__ __volatile__("990: nop\n\t" DBG_SDT_NOTE_("8@%0 -4@%1 8@%2 -4@%3")             \
                       : : "nor"(stop), "nor"(level), "nor"(file), "nor"(line))
#if defined(__OPTIMIZE__)
#define DBG_PROBE_(stop, level, file, line) DBG_PROBE_AT_(stop, level, file, line)
#define DBG_PROBE_FIRST_(stop, level, file, line) ((void)0)
#else
#define DBG_PROBE_(stop, level, file, line) ((void)0)
#define DBG_PROBE_FIRST_(stop, level, file, line) DBG_PROBE_AT_(stop, level, file, line)
#endif
#else
#define DBG_PROBE_(stop, level, file, line) ((void)0)
#define DBG_PROBE_FIRST_(stop, level, file, line) ((void)0)
#endif
#if defined(DBG_GATE_PROBED_) || !defined(DBG_SITE_USDT_)
#define DBG_PROBE_GATED_(stop, level, file, line) ((void)0)
#else
#define DBG_PROBE_GATED_(stop, level, file, line) DBG_PROBE_(stop, level, file, line)
#endif

#if defined(__cplusplus)
/* The arguments are evaluated once, as for a call, before the decision: a
 * checkpoint inside one of them decides first. */
template <typename... dbg_args_>
__attribute__((always_inline)) inline void dbg_at_(struct dbg_site *site, int literal,
                                                   int const_level, const char *file, int line,
                                                   const char *stop, int level,
                                                   const char *format, dbg_args_... args) {
  DBG_PROBE_FIRST_(stop, level, file, line);
  if (literal && const_level) {
    if (__builtin_expect(dbg_gate_open_(site, stop, level, file, line), 0)) {
      DBG_PROBE_GATED_(stop, level, file, line);
      dbg_site_call_(site, stop, level, format, args...);
    }
  } else {
    if (__builtin_expect(DBG_SDT_TRACED_(), 0)) DBG_PROBE_(stop, level, file, line);
    if (literal ? !dbg_site_passes_(site, level) : !dbg_site_silent(site, stop, level))
      dbg_site_call_(site, stop, level, format, args...);
  }
}
/* Only for the compiler's format check; never called. */
int dbg_format_(const char *format, ...) DBG_PRINTF_FORMAT(1, 2);
#define dbg(stop, level, ...)                                                             \
  __extension__({                                                                         \
    if (DBG_LEVEL_OFF_(level)) {                                                          \
      DBG_KEPT_OUT_(stop, level, __VA_ARGS__);                                            \
    } else {                                                                              \
      DBG_SITE_RECORD_(stop, level);                                                      \
      (void)sizeof(dbg_format_(__VA_ARGS__));                                             \
      dbg_at_(&dbg_site_, __builtin_constant_p(stop), __builtin_constant_p(level),         \
              __FILE__, __LINE__, (stop), (level), __VA_ARGS__);                          \
    }                                                                                     \
  })
#elif !defined(__clang__)
/* GCC's C: __builtin_va_arg_pack passes the arguments on, evaluated once. */
static __inline__ __attribute__((always_inline)) DBG_PRINTF_FORMAT(8, 9) void dbg_at_(
    struct dbg_site *site, int literal, int const_level, const char *file, int line,
    const char *stop, int level, const char *format, ...) {
  DBG_PROBE_FIRST_(stop, level, file, line);
  if (literal && const_level) {
    if (__builtin_expect(dbg_gate_open_(site, stop, level, file, line), 0)) {
      DBG_PROBE_GATED_(stop, level, file, line);
      dbg_site_call_(site, stop, level, format, __builtin_va_arg_pack());
    }
  } else {
    if (__builtin_expect(DBG_SDT_TRACED_(), 0)) DBG_PROBE_(stop, level, file, line);
    if (literal ? !dbg_site_passes_(site, level) : !dbg_site_silent(site, stop, level))
      dbg_site_call_(site, stop, level, format, __builtin_va_arg_pack());
  }
}
#define dbg(stop, level, ...)                                                             \
  __extension__({                                                                         \
    if (DBG_LEVEL_OFF_(level)) {                                                          \
      DBG_KEPT_OUT_(stop, level, __VA_ARGS__);                                            \
    } else {                                                                              \
      DBG_SITE_RECORD_(stop, level);                                                      \
      dbg_at_(&dbg_site_, __builtin_constant_p(stop), __builtin_constant_p(level),         \
              __FILE__, __LINE__, (stop), (level), __VA_ARGS__);                          \
    }                                                                                     \
  })
#else
/* Clang's C cannot pass the arguments on: the macro calls the function, and
 * only notes a label that is not a literal for SITES. */
static __inline__ __attribute__((always_inline)) const char *dbg_site_note_(
    struct dbg_site *site, int literal, const char *file, int line, const char *stop, int level) {
  DBG_PROBE_FIRST_(stop, level, file, line);
  if (__builtin_expect(DBG_SDT_TRACED_(), 0)) DBG_PROBE_(stop, level, file, line);
  if (!literal) {
    if (__atomic_load_n(&site->last, __ATOMIC_RELAXED) != stop)
      __atomic_store_n(&site->last, stop, __ATOMIC_RELAXED);
    if (!(site->flags & DBG_SITE_CONST_LEVEL)) __atomic_store_n(&site->level, level, __ATOMIC_RELAXED);
    if (!__atomic_load_n(&site->ran, __ATOMIC_RELAXED)) __atomic_store_n(&site->ran, 1, __ATOMIC_RELAXED);
  }
  return stop;
}
#define dbg(stop, level, ...)                                                             \
  __extension__({                                                                         \
    if (DBG_LEVEL_OFF_(level)) {                                                          \
      DBG_KEPT_OUT_(stop, level, __VA_ARGS__);                                            \
    } else {                                                                              \
      DBG_SITE_RECORD_(stop, level);                                                      \
      const char *dbg_stop_ = (stop);                                                     \
      int dbg_level_ = (level);                                                           \
      (dbg)(dbg_site_note_(&dbg_site_, __builtin_constant_p(stop), __FILE__, __LINE__,    \
                           dbg_stop_, dbg_level_),                                        \
            dbg_level_, __VA_ARGS__);                                                     \
    }                                                                                     \
  })
#endif

#endif /* sites */

#if defined(MONITOR_DISABLE)
/* Checkpoints compiled out: each becomes nothing, its arguments are not
 * evaluated, and the compiler still checks them against the format. */
#define dbg(stop, level, ...) ((void)(0 && dbg_format_only_((stop), (level), __VA_ARGS__)))
#endif

#endif /* MONITOR_DBG_H && !MONITOR_DBG_SITES_H */
