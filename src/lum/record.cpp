// Attributes, value rendering, placeholders, call stacks and the block form of a record.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "act/act.h"
#include "base/hex.h"
#include "lum/internal/record.h"
#include "lum/internal/text.h"
#include "lum/lum.h"

namespace lum {

// A linear scan finds the name; a hit replaces the value where it stands, so the name keeps its
// first position and is not stored twice.
void Attrs::Set(std::string_view name, AttrValue value) {
  for (auto& item : items_) {
    if (internal::sameText(item.first, name)) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::string(name), std::move(value));
}

// The reference points into the vector, so a later insertion or erase can invalidate it; fill the
// value before touching the attributes again.
AttrValue& Attrs::Slot(std::string_view name) {
  for (auto& item : items_) {
    if (internal::sameText(item.first, name)) return item.second;
  }
  // Piecewise construction builds the name in place and value-initialises the AttrValue, which
  // makes it the variant's first alternative, an empty string.
  return items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple())
      .second;
}

AttrValue* Attrs::Find(std::string_view name) {
  for (auto& item : items_) {
    if (internal::sameText(item.first, name)) return &item.second;
  }
  return nullptr;
}

const AttrValue* Attrs::Find(std::string_view name) const {
  for (const auto& item : items_) {
    if (internal::sameText(item.first, name)) return &item.second;
  }
  return nullptr;
}

bool Attrs::Erase(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (internal::sameText(it->first, name)) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

namespace detail {

// Turns a borrowed Value into something the record can own. Text, numbers and bytes are copied
// into out; only a kRef keeps pointing at the caller's data.
void render(const Value& v, AttrValue& out) {
  using K = Value::Kind;
  const auto& u = v.u_;
  // Numbers and the like are a single clean line already: written straight into the value.
  switch (v.kind_) {
    case K::kNil:
      out.value.emplace<std::string>("<nil>");
      return;
    case K::kText:
      internal::setText(v.text(), out);
      return;
    case K::kInt: {
      // 24 characters are enough for any 64-bit integer (at most 20 with the sign), so the
      // to_chars result needs no error check.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, u.i);
      out.value.emplace<std::string>(buf, r.ptr);
      return;
    }
    case K::kUint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, u.u);
      out.value.emplace<std::string>(buf, r.ptr);
      return;
    }
    case K::kFloat:
      internal::appendFloat(out.value.emplace<std::string>(), u.f);
      return;
    case K::kComplex:
      internal::appendComplex(out.value.emplace<std::string>(), u.c.re, u.c.im);
      return;
    case K::kBool:
      out.value.emplace<std::string>(u.b ? "true" : "false");
      return;
    case K::kTime:
      internal::appendRfc3339(out.value.emplace<std::string>(), u.i);
      return;
    case K::kDuration:
      internal::appendDuration(out.value.emplace<std::string>(), u.i);
      return;
    case K::kHex:
      base::AppendHexLower(out.value.emplace<std::string>(), u.u, v.width_);
      return;
    case K::kBytes:
      out.value = AttrValue::Data(u.bytes.p, u.bytes.p + u.bytes.n);
      return;
    case K::kRef:
      // Only the pointer and its render function are stored. The target is read later, in resolve,
      // so it must stay alive until the record has been written.
      out.value = u.ref;
      return;
    case K::kCustom: {
      std::string s;
      // Order matters here: a direct text function wins over the stream form, and with neither set
      // the pointer itself is the value.
      if (u.custom.text) {
        u.custom.text(u.custom.p, s);
      } else if (u.custom.stream) {
        std::ostringstream os;
        u.custom.stream(os, u.custom.p);
        s = std::move(os).str();
      } else if (u.custom.p) {
        s = "0x";
        auto a = reinterpret_cast<std::uintptr_t>(u.custom.p);
        // Counts the digits needed, at least one: for 0x1f the shift by 4 leaves 1, the shift by 8
        // leaves 0, so two digits are written. The bound of 16 keeps the shift below 64 bits.
        int digits = 1;
        while (digits < 16 && (a >> (4 * digits)) != 0) ++digits;
        base::AppendHexLower(s, a, digits);
      } else {
        s = "<nil>";
      }
      internal::setText(s, out);
      return;
    }
  }
}

// Takes the arguments in pairs. A repeated name renders into the same slot, so "a", 1, "a", 2
// leaves a single a with the value 2.
void readArgs(Attrs& attrs, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    // A name must be text; a null char pointer counts as nil and fails too. Reading stops here but
    // earlier pairs stay: "a", 1, 2, "b" gives a and !BADKEY.
    if (!args[i].isText()) {
      attrs.Set("!BADKEY", AttrValue{Unrendered{}});
      return;
    }
    // The trailing name is dropped without adding an attribute. This must come before args[i + 1]
    // is read.
    if (i + 1 == args.size()) return;  // a name without a value
    render(args[i + 1], attrs.Slot(args[i].text()));
  }
}

}  // namespace detail

namespace internal {
namespace {

// ASCII letters, digits and underscore only, whatever the locale, so {{a-b}} is not taken as a
// placeholder.
bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The placeholder's replacement, or false when the value is of a kind that leaves it as it is.
bool replacement(const AttrValue& v, std::string& out) {
  if (const auto* t = v.text()) {
    out += *t;
  } else if (const auto* l = v.lines()) {
    // Lines are joined without a final newline; the message then spans several lines and
    // writeMessage gives it the block form.
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += (*l)[i];
    }
  } else if (const auto* b = v.bytes()) {
    for (std::uint8_t c : *b) base::AppendHexLower(out, c, 2);
  } else {
    // References and unrendered values end here, with nothing added to out.
    return false;
  }
  return true;
}

// Frames of the logger itself and of the language run time (library internals, process start).
const char* const kRuntimePrefixes[] = {
    "lum::", "std::", "__gnu_cxx::", "__cxxabiv1::", "__libc_start", "_start", "__cxa_", "act::CallTrace::"};

// The function name of a frame "(file:line) function".
std::string_view frameFunction(std::string_view frame) {
  // The file may hold anything; the first ":digits) " closes it.
  for (std::size_t i = frame.find(':'); i != std::string_view::npos; i = frame.find(':', i + 1)) {
    std::size_t j = i + 1;
    while (j < frame.size() && frame[j] >= '0' && frame[j] <= '9') ++j;
    // At least one digit is required, so the colons of a "::" do not match. "(a.cpp:12) f()"
    // yields "f()".
    if (j > i + 1 && frame.substr(j, 2) == ") ") return frame.substr(j + 2);
  }
  // Without a location the whole frame is treated as the function name.
  return frame;
}

}  // namespace

// Replaces {{name}} in the message with the attribute of that name. It takes no lock itself
// although it changes both Mesg and Attr.
void applyPlaceholders(LogItem& item) {
  const std::string& mesg = item.Mesg;
  // Messages are short and nearly never hold a placeholder.
  std::size_t first = findByte(mesg.data(), mesg.size(), 0, '{');
  while (first + 1 < mesg.size() && mesg[first + 1] != '{') {
    first = findByte(mesg.data(), mesg.size(), first + 1, '{');
  }
  // The common exit: no "{{" was found, so the message is left alone and nothing is allocated.
  if (first + 1 >= mesg.size()) return;
  std::string out(mesg, 0, first);
  std::vector<std::string> used;
  std::size_t i = first;
  while (i < mesg.size()) {
    if (mesg[i] == '{' && i + 1 < mesg.size() && mesg[i + 1] == '{') {
      std::size_t j = i + 2;
      while (j < mesg.size() && wordChar(mesg[j])) ++j;
      // An empty or unclosed name fails this test and one character is copied instead. In
      // "{{{x}}}" the first brace is copied that way, then {{x}} matches, giving the value in
      // single braces.
      if (j > i + 2 && j + 1 < mesg.size() && mesg[j] == '}' && mesg[j + 1] == '}') {
        std::string_view name(mesg.data() + i + 2, j - i - 2);
        const AttrValue* v = item.Attr.Find(name);
        if (v) {
          // Every occurrence is replaced; the attribute goes once the whole message is done.
          std::size_t mark = out.size();
          if (!replacement(*v, out)) {
            out.resize(mark);
            out.append(mesg, i, j + 2 - i);
          }
          if (std::find(used.begin(), used.end(), name) == used.end()) used.emplace_back(name);
        } else {
          out.append(mesg, i, j + 2 - i);
        }
        // Scanning goes on behind the placeholder in the original message, so braces inside an
        // inserted value are not expanded again.
        i = j + 2;
        continue;
      }
    }
    out.push_back(mesg[i]);
    ++i;
  }
  for (const auto& name : used) item.Attr.Erase(name);
  // Has to be last, because mesg refers to item.Mesg and is read until the loop ends.
  item.Mesg = std::move(out);
}

// For "(x.cpp:3) void lum::Log<int>(...)" the name is cut at '<' to "void lum::Log", then to
// "lum::Log" after the last space, which matches the "lum::" prefix.
bool hiddenFrame(std::string_view frame) {
  std::string_view fn = frameFunction(frame);
  // The qualified name ends at the first template or parameter list; a template function's name is
  // preceded by its return type.
  std::size_t end = fn.find_first_of("<(");
  std::string_view head = fn.substr(0, end);
  std::size_t sp = head.rfind(' ');
  if (sp != std::string_view::npos) head.remove_prefix(sp + 1);
  // A name that begins with a bracket, such as "(anonymous namespace)::f()", leaves an empty head;
  // such a frame is shown.
  if (head.empty()) return false;
  for (const char* p : kRuntimePrefixes) {
    if (head.starts_with(p)) return true;
  }
  return false;
}

// Level 1 stops at the first frame that is not hidden. Any other level, 0 included, collects them
// all, so a caller wanting no stack must not call this.
std::vector<std::string> callStack(int level) {
  std::vector<std::string> frames;
  for (auto& line : act::CallTrace::Capture(1).Lines()) {
    if (hiddenFrame(line)) continue;
    frames.push_back(std::move(line));
    if (level == 1) break;
  }
  return frames;
}

// Blanks are trimmed at both ends and kept inside. A missing, non-text or blank basename falls
// back to "log".
std::string baseNameOf(const LogItem& item) {
  std::string_view name;
  if (const AttrValue* v = item.Attr.Find("basename")) {
    if (const auto* t = v->text()) name = *t;
  }
  const char* blanks = " \t\r\n\v\f";
  std::size_t b = name.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "log";
  std::size_t e = name.find_last_not_of(blanks);
  return std::string(name.substr(b, e - b + 1));
}

}  // namespace internal

namespace {

// A reference is followed to what it names now, when the record is written.
const AttrValue& resolve(const AttrValue& v, AttrValue& scratch) {
  const AttrValue* cur = &v;
  // A pointer to a pointer needs one round per level: an int** to 5 first gives another reference,
  // then "5". The limit of 8 ends chains that would lead back to themselves.
  for (int depth = 0; depth < 8; ++depth) {
    const Ref* r = std::get_if<Ref>(&cur->value);
    if (!r) break;
    // From the second round on r points into scratch, so the result is built apart and moved in
    // only after the call.
    AttrValue next;
    r->render(r->target, next);
    scratch = std::move(next);
    cur = &scratch;
  }
  return *cur;
}

void writeAttr(std::string& out, const std::string& name, const AttrValue& value) {
  out += "  ";
  out += name;
  out += ": ";
  if (const auto* t = value.text()) {  // nearly every value
    out += *t;
    out.push_back('\n');
    return;
  }
  AttrValue scratch;
  const AttrValue& v = resolve(value, scratch);
  if (const auto* t = v.text()) {
    out += *t;
    out.push_back('\n');
  } else if (const auto* l = v.lines()) {
    out += "|\n";
    for (const auto& line : *l) {
      out += "    ";
      out += line;
      out.push_back('\n');
    }
  } else if (const auto* b = v.bytes()) {
    out += "|\n";
    internal::hexDump(b->data(), b->size(), [&](std::string_view line) {
      out += "    ";
      out += line;
      out.push_back('\n');
    });
  } else {
    // An unrendered value, or a reference still unresolved after the last round, leaves just the
    // name and colon.
    out.push_back('\n');
  }
}

// The heading is written even when no frames follow; a value that is neither text nor lines adds
// none.
void writeCallStack(std::string& out, const AttrValue& value) {
  AttrValue scratch;
  const AttrValue& v = resolve(value, scratch);
  out += "  callstack:\n";
  auto frame = [&](const std::string& f) {
    out += "  - ";
    out += f;
    out.push_back('\n');
  };
  if (const auto* t = v.text()) frame(*t);
  if (const auto* l = v.lines()) {
    for (const auto& f : *l) frame(f);
  }
}

}  // namespace

namespace internal {

namespace {

void writeMessage(std::string& out, const std::string& raw) {
  // Cleaned in place; only a message of several lines is moved aside and written again.
  std::size_t mark = out.size();
  if (!internal::cleanText(raw, out)) {
    out.push_back('\n');
    return;
  }
  thread_local std::string mesg;
  // The cleaned text sits at the end of out, exactly where the block form has to go, so it is
  // copied out before out is cut back to mark. The thread_local string keeps its storage between
  // messages.
  mesg.assign(out, mark);
  out.resize(mark);
  out += "|\n";
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = mesg.find('\n', start);
    out += "  ";
    // "a" and "b" on two lines become "|", "  a" and "  b"; the last piece has no newline after it
    // and runs to the end.
    out.append(mesg, start, nl == std::string::npos ? std::string::npos : nl - start);
    out.push_back('\n');
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// The length of a message that cleaning leaves as it is (printable ASCII, nothing trailing to trim), or
// npos.
std::size_t plainMessage(std::string_view m) {
  std::size_t n = m.size();
  if (n > 0) {
    char last = m[n - 1];
    if (last == ' ' || last == '\t' || last == '\r' || last == '\n') return std::string_view::npos;
  }
  return plainRun(m.data(), n) == n ? n : std::string_view::npos;
}

}  // namespace

// Takes no lock, so the caller must keep the record from changing; LogItem::Format holds the read
// lock. The attribute named by skip is left out, and an empty skip leaves out none.
void formatBlock(const LogItem& item, std::string& out, std::string_view skip) {
  // Sort pointers, not the attributes: the record stays as it is.
  constexpr std::size_t kInline = 16;
  // Up to 16 attributes are sorted on the stack; the heap vector is used only beyond that.
  const Attrs::Item* inlineItems[kInline];
  std::vector<const Attrs::Item*> heapItems;
  const Attrs::Item** items = inlineItems;
  if (item.Attr.size() > kInline) {
    heapItems.resize(item.Attr.size());
    items = heapItems.data();
  }
  std::size_t n = 0;
  const AttrValue* stack = nullptr;
  for (const auto& attr : item.Attr) {
    std::string_view name = attr.first;
    if (sameText(name, "callstack")) {
      // Set aside so that the call stack ends the block whatever its place in the sort order.
      stack = &attr.second;
      continue;
    }
    if (!skip.empty() && sameText(name, skip)) continue;
    items[n++] = &attr;
  }
  // Byte order; the first byte nearly always decides. Records have few attributes, so a plain insertion
  // sort does for those.
  auto less = [](const Attrs::Item* a, const Attrs::Item* b) {
    const std::string& x = a->first;
    const std::string& y = b->first;
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      // Compared as unsigned, as std::string does. With signed char, bytes from 0x80 up would sort
      // before ASCII here and after it in the fallback below.
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  if (n <= kInline) {
    for (std::size_t i = 1; i < n; ++i) {
      const Attrs::Item* cur = items[i];
      std::size_t j = i;
      for (; j > 0 && less(cur, items[j - 1]); --j) items[j] = items[j - 1];
      items[j] = cur;
    }
  } else {
    std::sort(items, items + n, less);
  }

  // Attributes that are one-line texts (nearly all) are copied as they are.
  std::size_t need = 0;
  bool plain = true;
  for (std::size_t i = 0; i < n && plain; ++i) {
    const std::string* t = items[i]->second.text();
    if (t) {
      // Indent, name, colon and space, text, newline: count with the text 3 needs 2 + 5 + 2 + 1 +
      // 1 = 11 bytes. This sum must match what putAttrs writes, which checks no bounds.
      need += 2 + items[i]->first.size() + 2 + t->size() + 1;
    } else {
      // The sum is incomplete from here on; need is used only while plain holds.
      plain = false;
    }
  }
  auto putAttrs = [&](char* p) {
    auto put = [&p](const char* src, std::size_t len) {
      std::memcpy(p, src, len);
      p += len;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& name = items[i]->first;
      const std::string& text = *items[i]->second.text();
      put("  ", 2);
      put(name.data(), name.size());
      put(": ", 2);
      put(text.data(), text.size());
      *p++ = '\n';
    }
    return p;
  };

  std::size_t mesgLen = plainMessage(item.Mesg);
  if (plain && mesgLen != std::string_view::npos) {
    // The usual record: its size is known up to the head, so it is written with one resize.
    std::size_t at = out.size();
    // The head's length is not known yet, so its maximum is reserved and the resize after writing
    // cuts off the rest.
    out.resize(at + kRecordHeadMax + mesgLen + 1 + need);
    char* p = out.data() + at;
    p += writeRecordHead(p, item.When);
    std::memcpy(p, item.Mesg.data(), mesgLen);
    p += mesgLen;
    *p++ = '\n';
    p = putAttrs(p);
    out.resize(static_cast<std::size_t>(p - out.data()));
  } else {
    appendRecordHead(out, item.When);
    writeMessage(out, item.Mesg);
    if (plain) {
      std::size_t at = out.size();
      // The size is exact here, since the head and message are already in out, so no trimming
      // follows.
      out.resize(at + need);
      putAttrs(out.data() + at);
    } else {
      for (std::size_t i = 0; i < n; ++i) writeAttr(out, items[i]->first, items[i]->second);
    }
  }
  if (stack) writeCallStack(out, *stack);
}

}  // namespace internal

// Several threads may format one record at once. The lock is not recursive: a thread that calls
// this between its own Lock and Unlock waits for itself.
void LogItem::Format(std::string& out) const {
  std::shared_lock lock(mu_);
  internal::formatBlock(*this, out, {});
}

std::error_code LogItem::Flush(int fd) const {
  thread_local std::string block;
  block.clear();
  // The read lock is held only while formatting, so a slow descriptor does not hold up a thread
  // waiting in Lock.
  Format(block);
  const char* p = block.data();
  std::size_t left = block.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // write may take only part: if 60 of 100 bytes go out, the next round sends the remaining 40.
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace lum
