#include "sync/ignore.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/expected.h"
#include "base/log.h"
#include "base/utf8.h"

namespace sk::sync {

namespace {

constexpr std::string_view kMaskSkipped = "маска {} пропущена: {}";
constexpr std::string_view kUnclosedClass = "не закрыта квадратная скобка";
constexpr std::string_view kUnclosedGroup = "не закрыта фигурная скобка";
constexpr std::string_view kStrayGroupEnd = "закрывающая фигурная скобка без открывающей";
constexpr std::string_view kDanglingEscape = "обратная косая черта в конце маски";
constexpr std::string_view kBadRange = "диапазон {} пуст";

// One unit of a name: a code point, or a byte of an ill-formed sequence above every code point,
// so that masks and names are read the same way and such a byte matches only itself.
using Unit = std::uint32_t;
constexpr Unit kRawByte = 0x110000;

std::pair<Unit, std::size_t> next_unit(std::string_view s) {
  if (auto d = utf8::decode(s)) return {static_cast<Unit>(d->first), d->second};
  return {kRawByte + static_cast<unsigned char>(s[0]), 1};
}

struct Range {
  Unit lo, hi;
};

struct Class {
  std::vector<Range> ranges;
  bool negated = false;

  bool contains(Unit u) const {
    bool in = false;
    for (const auto& r : ranges) in = in || (u >= r.lo && u <= r.hi);
    return in != negated;
  }
};

// A parsed mask: a sequence of items, where a group holds alternative sequences.
struct Item {
  enum Kind { literal, any, star, in_class, group };

  explicit Item(Kind k, Unit u = 0) : kind(k), unit(u) {}

  Kind kind;
  Unit unit;
  Class set;
  std::vector<std::vector<Item>> alternatives;
};
using Sequence = std::vector<Item>;

class Parser {
 public:
  explicit Parser(std::string_view mask) : rest_(mask) {}

  Expected<Sequence, std::string> parse() {
    auto seq = sequence(0);
    if (!seq) return seq;
    if (!rest_.empty()) return unexpected(std::string(kStrayGroupEnd));  // only '}' stops it
    return seq;
  }

 private:
  Unit take() {
    auto [u, n] = next_unit(rest_);
    rest_.remove_prefix(n);
    return u;
  }

  // Items up to the end, or inside a group up to its ',' or '}' (left for the caller).
  Expected<Sequence, std::string> sequence(int depth) {
    Sequence out;
    while (!rest_.empty()) {
      const char c = rest_.front();
      if (c == '}' || (c == ',' && depth > 0)) break;
      if (c != '?' && c != '*' && c != '\\' && c != '[' && c != '{') {
        out.emplace_back(Item::literal, take());
        continue;
      }
      rest_.remove_prefix(1);
      if (c == '?') {
        out.emplace_back(Item::any);
      } else if (c == '*') {
        if (out.empty() || out.back().kind != Item::star) out.emplace_back(Item::star);
      } else if (c == '\\') {
        if (rest_.empty()) return unexpected(std::string(kDanglingEscape));
        out.emplace_back(Item::literal, take());
      } else if (c == '[') {
        auto set = bracket();
        if (!set) return unexpected(std::move(set).error());
        out.emplace_back(Item::in_class).set = std::move(*set);
      } else {
        Item item(Item::group);
        for (;;) {
          auto alt = sequence(depth + 1);
          if (!alt) return alt;
          item.alternatives.push_back(std::move(*alt));
          if (rest_.empty()) return unexpected(std::string(kUnclosedGroup));
          const char end = rest_.front();
          rest_.remove_prefix(1);
          if (end == '}') break;
        }
        out.push_back(std::move(item));
      }
    }
    return out;
  }

  // After '[': an optional '!' or '^', then members up to ']'; a ']' first is a member.
  Expected<Class, std::string> bracket() {
    Class set;
    if (!rest_.empty() && (rest_.front() == '!' || rest_.front() == '^')) {
      set.negated = true;
      rest_.remove_prefix(1);
    }
    bool first = true;
    for (;;) {
      if (rest_.empty()) return unexpected(std::string(kUnclosedClass));
      if (rest_.front() == ']' && !first) {
        rest_.remove_prefix(1);
        return set;
      }
      first = false;
      const char* from = rest_.data();
      auto lo = member();
      if (!lo) return unexpected(std::move(lo).error());
      Unit hi = *lo;
      if (rest_.size() >= 2 && rest_[0] == '-' && rest_[1] != ']') {
        rest_.remove_prefix(1);
        auto end = member();
        if (!end) return unexpected(std::move(end).error());
        hi = *end;
        if (hi < *lo)
          return unexpected(fmt::format(kBadRange, std::string_view(from, rest_.data())));
      }
      set.ranges.push_back({*lo, hi});
    }
  }

  Expected<Unit, std::string> member() {
    if (rest_.front() == '\\') {
      rest_.remove_prefix(1);
      if (rest_.empty()) return unexpected(std::string(kDanglingEscape));
    }
    return take();
  }

  std::string_view rest_;
};

}  // namespace

// Every accepted mask as one automaton without determinisation: a name is read once, keeping the
// set of states every mask could be in, so the cost is the name's length times the live states.
struct IgnoreSet::Matcher {
  struct State {
    enum Kind { literal, any, in_class, split, match };

    explicit State(Kind k, std::uint32_t n = 0, std::uint32_t v = 0) : kind(k), value(v), next(n) {}

    Kind kind;
    std::uint32_t value;               // the unit of a literal, the class of a class
    std::uint32_t next;                // after consuming a unit
    std::vector<std::uint32_t> jumps;  // split: states entered without consuming
  };

  std::vector<State> states;
  std::vector<Class> classes;
  std::uint32_t start = 0;
  // Masks of the common shapes, tested on the name's bytes without the automaton: a whole name,
  // a start before one '*', an end after one '*', all in ASCII. ASCII bytes are always units of
  // their own, so the bytes agree where the units do. The automaton holds the other masks only.
  std::vector<std::string> whole, starts, ends;
  bool automaton = false;

  std::uint32_t add(State s) {
    states.push_back(std::move(s));
    return static_cast<std::uint32_t>(states.size() - 1);
  }

  // The start state of `seq` followed by `next`, built back to front.
  std::uint32_t emit(Sequence& seq, std::uint32_t next) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
      switch (it->kind) {
        case Item::literal:
          next = add(State(State::literal, next, it->unit));
          break;
        case Item::any:
          next = add(State(State::any, next));
          break;
        case Item::in_class:
          classes.push_back(std::move(it->set));
          next = add(State(State::in_class, next, static_cast<std::uint32_t>(classes.size() - 1)));
          break;
        case Item::star: {
          const auto loop = add(State(State::split));
          const auto step = add(State(State::any, loop));
          states[loop].jumps = {step, next};
          next = loop;
          break;
        }
        case Item::group: {
          State s(State::split);
          for (auto& alt : it->alternatives) s.jumps.push_back(emit(alt, next));
          next = add(std::move(s));
          break;
        }
      }
    }
    return next;
  }

  bool consumes(const State& s, Unit u) const {
    switch (s.kind) {
      case State::literal:
        return s.value == u;
      case State::any:
        return true;
      case State::in_class:
        return classes[s.value].contains(u);
      default:
        return false;
    }
  }

  // Scratch of one test: the live consuming and final states, each at most once per step.
  struct Run {
    std::vector<std::uint32_t> current, following, stack;
    std::vector<std::uint64_t> seen;
    std::uint64_t step = 0;
  };

  void enter(Run& run, std::uint32_t from, std::vector<std::uint32_t>& into) const {
    run.stack.push_back(from);
    while (!run.stack.empty()) {
      const auto id = run.stack.back();
      run.stack.pop_back();
      if (run.seen[id] == run.step) continue;
      run.seen[id] = run.step;
      const auto& s = states[id];
      if (s.kind == State::split) {
        for (auto it = s.jumps.rbegin(); it != s.jumps.rend(); ++it) run.stack.push_back(*it);
      } else {
        into.push_back(id);
      }
    }
  }

  bool simple_match(std::string_view name) const {
    for (const auto& w : whole)
      if (name == w) return true;
    for (const auto& p : starts)
      if (name.starts_with(p)) return true;
    for (const auto& e : ends)
      if (name.ends_with(e)) return true;
    return false;
  }

  bool whole_match(Run& run, std::string_view name) const {
    if (simple_match(name)) return true;
    if (!automaton) return false;
    run.current.clear();
    ++run.step;
    enter(run, start, run.current);
    while (!name.empty() && !run.current.empty()) {
      const auto [u, n] = next_unit(name);
      name.remove_prefix(n);
      run.following.clear();
      ++run.step;
      for (const auto id : run.current) {
        if (consumes(states[id], u)) enter(run, states[id].next, run.following);
      }
      std::swap(run.current, run.following);
    }
    if (!name.empty()) return false;
    for (const auto id : run.current) {
      if (states[id].kind == State::match) return true;
    }
    return false;
  }
};

namespace {

// Where a mask's shape lets it go without the automaton.
enum class Shape { whole, start, end, other };

Shape shape_of(std::string_view mask) {
  std::size_t stars = 0;
  for (const char c : mask) {
    if (static_cast<unsigned char>(c) >= 0x80) return Shape::other;
    if (c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '\\')
      return Shape::other;
    stars += c == '*';
  }
  if (stars == 0) return Shape::whole;
  if (stars > 1) return Shape::other;
  if (mask.back() == '*') return Shape::start;
  if (mask.front() == '*') return Shape::end;
  return Shape::other;
}

}  // namespace

std::optional<std::string> mask_error(std::string_view mask) {
  auto seq = Parser(mask).parse();
  if (!seq) return std::move(seq).error();
  return std::nullopt;
}

IgnoreSet::IgnoreSet(const std::vector<std::string>& user_masks) {
  auto m = std::make_shared<Matcher>();
  const auto match = m->add(Matcher::State(Matcher::State::match));
  Matcher::State start(Matcher::State::split);
  const auto compile = [&](std::string_view mask) {
    switch (shape_of(mask)) {
      case Shape::whole:
        m->whole.emplace_back(mask);
        return;
      case Shape::start:
        m->starts.emplace_back(mask.substr(0, mask.size() - 1));
        return;
      case Shape::end:
        m->ends.emplace_back(mask.substr(1));
        return;
      case Shape::other:
        break;
    }
    m->automaton = true;
    auto seq = Parser(mask).parse();
    if (!seq) {
      log_warn(log::sync_ignore, fmt::format(kMaskSkipped, mask, seq.error()));
      return;
    }
    start.jumps.push_back(m->emit(*seq, match));
  };
  for (const auto mask : kBuiltinMasks) compile(mask);
  for (const auto mask : kOwnMasks) compile(mask);
  for (const auto& mask : user_masks) compile(mask);
  m->start = m->add(std::move(start));
  set_ = std::move(m);
}

bool IgnoreSet::matches(std::string_view rel_path) const {
  // The scratch is the thread's own and kept: a walk tests every name it meets, and allocating it
  // afresh cost more than the test itself. Its step only grows, so marks left by an earlier test,
  // of this set or another, never read as this step's.
  thread_local Matcher::Run run;
  if (run.seen.size() < set_->states.size()) run.seen.resize(set_->states.size(), 0);
  while (!rel_path.empty()) {
    const auto slash = rel_path.find('/');
    const auto name = rel_path.substr(0, slash);
    rel_path.remove_prefix(slash == std::string_view::npos ? rel_path.size() : slash + 1);
    if (name.empty() || name == "." || name == "..") continue;
    if (set_->whole_match(run, name)) return true;
  }
  return false;
}

}  // namespace sk::sync
