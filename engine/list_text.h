#pragma once
// The file list's JSON text before the reader sees it: where its first value ends while it is
// still arriving, and the few things the reader would refuse although the list's rules take
// them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Finds the end of the first JSON value of a text that arrives in pieces, so that nothing after
// it need be received. Only an object, an array or a string at the top is followed; a number or
// a literal there ends only with the text. For a well-formed value the end found is exactly the
// reader's; in a broken one it is never later than the reader's first error.
class FirstValueEnd {
 public:
  // Takes the next piece. Once the value's last byte is in it: how much of the piece belongs to
  // the text up to and including that byte. Nothing before that, and nothing for later pieces.
  std::optional<std::size_t> after(std::string_view piece);
  bool found() const { return state_ == State::done; }

 private:
  enum class State { before, structure, text, escape, scalar, done };
  State state_ = State::before;
  std::size_t depth_ = 0;  // open objects and arrays
};

// Rewrites in place, at the same length (so that the reader's positions stay true), what the
// reader refuses although the list's rules accept it:
// - a number too large for a double, which the reader converts and refuses even as the value of
//   an ignored key: it becomes 1e308 with its sign, padded with blanks. No member of the list is
//   a number, so such a number is skipped or a type error whatever its value; a member that
//   keeps one still sees a number no byte count can be.
// - an escaped UTF-16 surrogate without its partner (a lone high or low half): it becomes
//   \ufffd, as ill-formed UTF-8 becomes U+FFFD.
// Returns whether anything was rewritten. Text that is no JSON is left for the reader to refuse.
bool rewriteUnreadableParts(std::string& text);

// Whether rewriteUnreadableParts would change anything (the text need not be copied otherwise).
bool hasUnreadableParts(std::string_view text);

}  // namespace engine
