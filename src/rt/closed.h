#pragma once
// rt::Closed: the error of an operation on a primitive that has been closed for good (a queue whose
// other end is gone, a wait map that was closed).

namespace rt {

struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

}  // namespace rt
