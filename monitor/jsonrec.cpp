// SPDX-License-Identifier: MIT
// jsonrec.cpp -- trace records as JSON: a record's JSON line, its trace
// events, and JSON strings that are valid whatever bytes the host gave.
#include "jsonrec.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "format.h"
#include "jsonstr.h"
#include "monitor.h"
#include "threads.h"

namespace monitor {

// ===== The writer =====
// Text goes into [p, end); everything but the closing brackets and quotes
// stays before `limit`, so that a value cut off can always be closed.

constexpr std::size_t closing_room = 8;  // the most closers open at once: "]}\n and spare

struct json_out {
  char *start, *p, *limit, *end;
  bool cut;
};

// The room left before the limit (none once a closer has gone past it).
static std::size_t room(const json_out &w) {
  return w.p < w.limit ? static_cast<std::size_t>(w.limit - w.p) : 0;
}

static json_out writer(char *buf, std::size_t size, std::size_t keep) {
  json_out w = {buf, buf, buf + (size > keep ? size - keep : 0), buf + size, false};
  return w;
}

// A piece that is written whole or not at all (a key with its number, a
// key with a string's opening quote); nothing more is written once one did
// not fit.
static bool put(json_out &w, const char *text, std::size_t n) {
  if (w.cut || n > room(w)) {
    w.cut = true;
    return false;
  }
  std::memcpy(w.p, text, n);
  w.p += n;
  return true;
}

static bool put(json_out &w, const char *text) { return put(w, text, std::strlen(text)); }

// A closer, in the room kept for it.
static void close_with(json_out &w, const char *text) {
  std::size_t n = std::strlen(text);
  std::size_t left = w.p < w.end ? static_cast<std::size_t>(w.end - w.p) : 0;
  if (n > left) n = left;
  std::memcpy(w.p, text, n);
  w.p += n;
}

// The body of a string (no quotes), as much as fits before the limit.
static void put_escaped(json_out &w, const char *text, std::size_t len) {
  if (w.cut) return;
  std::size_t taken = 0;
  w.p += json_escape(w.p, room(w), text, len, &taken);
  if (taken < len) w.cut = true;
}

// A string value after the piece `before` (a key, a comma, or nothing),
// closed even when cut; nothing at all when `before` does not fit.
static void put_string(json_out &w, const char *before, const char *text, std::size_t len) {
  char head[64];
  std::size_t n = std::strlen(before);
  if (n + 1 > sizeof head) return;
  std::memcpy(head, before, n);
  head[n] = '"';
  if (!put(w, head, n + 1)) return;
  put_escaped(w, text, len);
  close_with(w, "\"");
}

static void put_string(json_out &w, const char *before, const char *text) {
  put_string(w, before, text, std::strlen(text));
}

// The decimal digits of v, with a '-' for a negative one, written at p;
// returns the end (at most 20 bytes; printf's "%lld" and "%llu" are slower).
static char *decimal(char *p, unsigned long long v, bool negative) {
  char digits[20];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + v % 10);
  while (v /= 10);
  if (negative) *p++ = '-';
  while (n) *p++ = digits[--n];
  return p;
}

static char *signed_decimal(char *p, long long v) {
  bool negative = v < 0;
  return decimal(p, negative ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v),
                 negative);
}

// A key (with its comma) and a number, whole or not at all.
static void put_number(json_out &w, const char *before, long long v) {
  char buf[96];
  std::size_t k = std::strlen(before);
  if (k > sizeof buf - 24) return;
  std::memcpy(buf, before, k);
  put(w, buf, static_cast<std::size_t>(signed_decimal(buf + k, v) - buf));
}

// Microseconds of a time in ns, with three decimals: the trace event
// format's "ts" and "dur".
static void put_micros(json_out &w, const char *before, std::int64_t ns) {
  char buf[96];
  std::size_t k = std::strlen(before);
  if (k > sizeof buf - 32) return;
  std::memcpy(buf, before, k);
  std::uint64_t a = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  char *p = decimal(buf + k, a / 1000, ns < 0);
  unsigned frac = static_cast<unsigned>(a % 1000);
  *p++ = '.';
  *p++ = static_cast<char>('0' + frac / 100);
  *p++ = static_cast<char>('0' + frac / 10 % 10);
  *p++ = static_cast<char>('0' + frac % 10);
  put(w, buf, static_cast<std::size_t>(p - buf));
}

// ===== Values of conversions =====

// A floating value as a JSON number: the shortest of 15 to 17 (18 to 21 for
// a long double) significant digits that reads back as the same value, with
// a '.' whatever the locale's decimal point; NaN and the infinities as the
// strings "nan", "inf" and "-inf".
static std::size_t float_text(char *out, std::size_t size, long double v, bool is_long) {
  if (std::isnan(v)) return static_cast<std::size_t>(std::snprintf(out, size, "\"nan\""));
  if (std::isinf(v)) return static_cast<std::size_t>(std::snprintf(out, size, v > 0 ? "\"inf\"" : "\"-inf\""));
  char tmp[64];
  int from = is_long ? 18 : 15, to = is_long ? 21 : 17;
  for (int prec = from; prec <= to; prec++) {
    if (is_long) {
      std::snprintf(tmp, sizeof tmp, "%.*Lg", prec, v);
      if (std::strtold(tmp, nullptr) == v) break;
    } else {
      std::snprintf(tmp, sizeof tmp, "%.*g", prec, static_cast<double>(v));
      if (std::strtod(tmp, nullptr) == static_cast<double>(v)) break;
    }
  }
  std::size_t n = 0;
  for (const char *p = tmp; *p && n + 1 < size;) {
    char c = *p;
    if ((c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '+' || c == '-') {
      out[n++] = c;
      p++;
      continue;
    }
    out[n++] = '.';  // the locale's decimal point, of one byte or more
    while (*p && !((*p >= '0' && *p <= '9') || *p == 'e' || *p == 'E' || *p == '+' || *p == '-')) p++;
  }
  out[n] = '\0';
  return n;
}

void conversion_value(const conv_form &c, int kind, const conv_args &a, int saved_errno,
                      value_fn each, void *ctx) {
  char num[64];
  int n = -1;
  switch (kind) {
    case val_signed: n = static_cast<int>(signed_decimal(num, a.v.i) - num); break;
    case val_unsigned: n = static_cast<int>(decimal(num, a.v.u, false) - num); break;
    case val_double:
    case val_ldouble: {
      long double v = kind == val_double ? a.v.d : a.v.e;
      if (std::isnan(v) || std::isinf(v)) {
        const char *t = std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
        each(ctx, value_string, t, std::strlen(t));
        return;
      }
      n = static_cast<int>(float_text(num, sizeof num, v, kind == val_ldouble));
      break;
    }
    case val_pointer: each(ctx, value_string, atext(a.v.p).s, 2 * sizeof(void *)); return;
    case val_string: {
      if (!a.v.s) {
        each(ctx, value_null, "(null)", 6);
        return;
      }
      int prec = c.star_prec && c.stars ? a.star[c.stars - 1] : c.prec;
      std::size_t len = prec >= 0 ? strnlen(a.v.s, static_cast<std::size_t>(prec)) : std::strlen(a.v.s);
      each(ctx, value_string, a.v.s, len);
      return;
    }
    case val_char: {
      char ch = static_cast<char>(static_cast<unsigned char>(a.v.c));
      each(ctx, value_string, &ch, 1);
      return;
    }
    case val_errno: {
      const char *t = std::strerror(saved_errno);
      each(ctx, value_string, t, std::strlen(t));
      return;
    }
    case val_wchar:
    case val_wstring: {
      // As the conversion writes it, in the multibyte text of the locale.
      char text[256];
      sink s = {nullptr, text, sizeof text, 0};
      text[0] = '\0';
      put_conv(s, c, kind, a, 0, saved_errno);
      each(ctx, value_string, text, std::strlen(text));
      return;
    }
    default: return;  // %n, an unknown letter: no value
  }
  if (n > 0 && static_cast<std::size_t>(n) < sizeof num) each(ctx, value_number, num, static_cast<std::size_t>(n));
}

void conversion_values(const char *format, va_list args, int saved_errno, value_fn each, void *ctx) {
  va_list ap;
  va_copy(ap, args);
  for (const char *p = std::strchr(format, '%'); p;) {
    conv_form c;
    if (!parse_conv(p, &c) || c.positional) break;
    p = std::strchr(c.end, '%');
    int kind = conv_kind(c);
    if (kind == val_none) continue;
    conv_args a;
    fetch_conv(c, kind, &ap, &a);
    conversion_value(c, kind, a, saved_errno, each, ctx);
  }
  va_end(ap);
}

// The values as the items of a JSON array: numbers as they are, NaN and the
// infinities and everything else as strings, a null %s as null.
struct array_items {
  json_out *w;
  bool first;
};

static void put_item(void *ctx, int kind, const char *text, std::size_t len) {
  array_items &a = *static_cast<array_items *>(ctx);
  const char *comma = a.first ? "" : ",";
  a.first = false;
  if (kind == value_string) {
    put_string(*a.w, comma, text, len);
    return;
  }
  char buf[80];
  if (kind == value_null) text = "null", len = 4;
  if (len + 2 > sizeof buf) return;
  std::size_t k = std::strlen(comma);
  std::memcpy(buf, comma, k);
  std::memcpy(buf + k, text, len);
  put(*a.w, buf, k + len);
}


// ===== A record's fields =====

static std::atomic<int> own_pid;  // the process's id, once asked for (again in a child of fork)

int process_id() {
  int pid = own_pid.load(std::memory_order_relaxed);
  if (__builtin_expect(pid == 0, 0)) own_pid.store(pid = static_cast<int>(getpid()), std::memory_order_relaxed);
  return pid;
}

void jsonrec_after_fork() { own_pid.store(0, std::memory_order_relaxed); }

// The function of a site, where the macro recorded it.
static const char *site_function(const dbg_site *site) { return site->func; }

// The local time of the second last asked for, by this thread:
// "YYYY-MM-DDTHH:MM:SS" and the offset "+HH:MM".
static thread_local std::int64_t cached_second __attribute__((tls_model("initial-exec"))) = -1;
static thread_local char cached_text[32] __attribute__((tls_model("initial-exec")));
static thread_local char cached_offset[16] __attribute__((tls_model("initial-exec")));

// "2027-01-02T12:05:09.507558+00:00" for a time in ns of CLOCK_REALTIME.
static std::size_t local_time_text(char *out, std::size_t size, std::int64_t real_ns) {
  std::int64_t sec = real_ns / 1000000000;
  long usec = static_cast<long>(real_ns % 1000000000 / 1000);
  if (sec != cached_second) {
    time_t t = static_cast<time_t>(sec);
    tm local;
    if (!localtime_r(&t, &local) ||
        !std::strftime(cached_text, sizeof cached_text, "%Y-%m-%dT%H:%M:%S", &local)) {
      cached_text[0] = '\0';
      cached_offset[0] = '\0';
    } else {
      long off = local.tm_gmtoff;
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      std::snprintf(cached_offset, sizeof cached_offset, "%c%02ld:%02ld", sign, off / 3600 % 100,
                    off / 60 % 60);
    }
    cached_second = sec;
  }
  std::size_t t = std::strlen(cached_text), o = std::strlen(cached_offset);
  if (t + 7 + o >= size) return 0;
  std::memcpy(out, cached_text, t);
  out[t] = '.';
  for (int i = 6; i >= 1; i--, usec /= 10) out[t + static_cast<std::size_t>(i)] = static_cast<char>('0' + usec % 10);
  std::memcpy(out + t + 7, cached_offset, o);
  out[t + 7 + o] = '\0';
  return t + 7 + o;
}

// This thread's name, asked of the kernel at most every 100 ms (it costs a
// system call): a renamed thread shows its new name from then on.
static thread_local char cached_name[16] __attribute__((tls_model("initial-exec")));
static thread_local std::int64_t name_asked_at __attribute__((tls_model("initial-exec"))) = -1;

static void thread_name(char (&out)[16]) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  std::int64_t now = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  if (name_asked_at < 0 || now - name_asked_at >= 100000000) {
    if (pthread_getname_np(pthread_self(), cached_name, sizeof cached_name) != 0) cached_name[0] = '\0';
    name_asked_at = now;
  }
  std::memcpy(out, cached_name, sizeof out);
}

void record_fields_now(record_fields *r, const char *label, int level, const dbg_site *site,
                       char (&thread)[16]) {
  timespec rt, mt;
  clock_gettime(CLOCK_REALTIME, &rt);
  clock_gettime(CLOCK_MONOTONIC, &mt);
  r->real_ns = static_cast<std::int64_t>(rt.tv_sec) * 1000000000 + rt.tv_nsec;
  r->mono_ns = static_cast<std::int64_t>(mt.tv_sec) * 1000000000 + mt.tv_nsec;
  r->pid = process_id();
  r->tid = thread_id();
  thread_name(thread);
  r->thread = thread;
  r->label = label;
  r->level = level;
  r->file = site ? site->file : nullptr;
  r->line = site ? site->line : 0;
  r->func = site ? site_function(site) : nullptr;
  r->message = "";
  r->message_len = 0;
}

void record_message(record_fields *r, const char *text, std::size_t len) {
  if (len && text[0] == '\n') text++, len--;
  if (len && text[len - 1] == '\n') len--;
  r->message = text;
  r->message_len = len;
}

// ===== JSON lines =====

// The values of a format and its va_list, for json_line_walk.
struct format_values {
  const char *format;
  va_list *args;
  int saved_errno;
};

static void walk_format(void *ctx, value_fn each, void *each_ctx) {
  format_values &v = *static_cast<format_values *>(ctx);
  conversion_values(v.format, *v.args, v.saved_errno, each, each_ctx);
}

std::size_t json_line(char *buf, std::size_t size, const record_fields &r, const char *format,
                      va_list args, bool *cut) {
  const int saved_errno = errno;
  va_list ap;
  va_copy(ap, args);
  format_values v = {format, &ap, saved_errno};
  std::size_t n = json_line_walk(buf, size, r, format ? walk_format : nullptr, &v, cut);
  va_end(ap);
  return n;
}

std::size_t json_line_walk(char *buf, std::size_t size, const record_fields &r, value_walk walk,
                           void *ctx, bool *cut) {
  json_out w = writer(buf, size, closing_room);
  char time_text[48];
  std::size_t tn = local_time_text(time_text, sizeof time_text, r.real_ns);
  put_string(w, "{\"time\":", time_text, tn);
  put_number(w, ",\"mono_ns\":", r.mono_ns);
  put_number(w, ",\"pid\":", r.pid);
  put_number(w, ",\"tid\":", r.tid);
  put_string(w, ",\"thread\":", r.thread);
  if (r.label) put_string(w, ",\"label\":", r.label);
  else put(w, ",\"label\":null");
  put_number(w, ",\"level\":", r.level);
  if (r.file) {
    put_string(w, ",\"file\":", r.file);
    put_number(w, ",\"line\":", r.line);
  }
  if (r.func) put_string(w, ",\"func\":", r.func);
  put_string(w, ",\"message\":", r.message, r.message_len);
  if (walk && put(w, ",\"args\":[")) {
    array_items a = {&w, true};
    walk(ctx, put_item, &a);
    close_with(w, "]");
  }
  close_with(w, "}\n");
  *cut = w.cut;
  return static_cast<std::size_t>(w.p - w.start);
}

// ===== Trace events =====

std::size_t trace_instant(char *buf, std::size_t size, const record_fields &r, bool *cut) {
  json_out w = writer(buf, size, closing_room);
  put(w, "{\"ph\":\"i\",\"s\":\"t\"");
  put_micros(w, ",\"ts\":", r.mono_ns);
  put_number(w, ",\"pid\":", r.pid);
  put_number(w, ",\"tid\":", r.tid);
  put_string(w, ",\"name\":", r.label ? r.label : "(null)");
  if (put(w, ",\"args\":{")) {
    put_number(w, "\"level\":", r.level);
    if (r.file) {
      put_string(w, ",\"file\":", r.file);
      put_number(w, ",\"line\":", r.line);
    }
    if (r.func) put_string(w, ",\"func\":", r.func);
    put_string(w, ",\"message\":", r.message, r.message_len);
    close_with(w, "}");
  }
  close_with(w, "}");
  *cut = w.cut;
  return static_cast<std::size_t>(w.p - w.start);
}

std::size_t trace_name_event(char *buf, std::size_t size, bool process, int pid, int tid,
                             const char *name, bool *cut) {
  json_out w = writer(buf, size, closing_room);
  put(w, process ? "{\"name\":\"process_name\",\"ph\":\"M\"" : "{\"name\":\"thread_name\",\"ph\":\"M\"");
  put_number(w, ",\"pid\":", pid);
  put_number(w, ",\"tid\":", process ? pid : tid);
  if (put(w, ",\"args\":{")) {
    put_string(w, "\"name\":", name);
    close_with(w, "}");
  }
  close_with(w, "}");
  *cut = w.cut;
  return static_cast<std::size_t>(w.p - w.start);
}

std::size_t trace_stop(char *buf, std::size_t size, const char *label, int pid, int tid,
                       std::int64_t from_ns, std::int64_t to_ns, bool *cut) {
  json_out w = writer(buf, size, closing_room);
  put(w, "{\"ph\":\"X\"");
  put_micros(w, ",\"ts\":", from_ns);
  put_micros(w, ",\"dur\":", to_ns - from_ns);
  put_number(w, ",\"pid\":", pid);
  put_number(w, ",\"tid\":", tid);
  if (put(w, ",\"name\":\"STOPPED AT ")) {
    const char *l = label ? label : "(null)";
    put_escaped(w, l, std::strlen(l));
    close_with(w, "\"");
  }
  close_with(w, "}");
  *cut = w.cut;
  return static_cast<std::size_t>(w.p - w.start);
}

}  // namespace monitor
