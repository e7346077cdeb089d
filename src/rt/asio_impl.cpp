// Asio is built once for the whole program (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not model atomic_thread_fence, so it takes the reference counting of
// Asio's type-erased executors (a release decrement, then an acquire fence before the delete) for
// a race. Every program that uses Asio links this file.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif
