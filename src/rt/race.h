#pragma once
// rt::race: runs awaitables side by side, keeps the first to finish and cancels the others.
//
//   auto r = co_await rt::race(rx.recv(), STOP.wait());
//   if (r.index() == 1) co_return Stopped{};     // std::get<0>(r) holds the receive otherwise
//
// - The result is a std::variant of the branch results, in argument order (void becomes
//   std::monostate); it holds the winner's result at the winner's index.
// - Branches start in argument order, each as its own coroutine on one strand of the caller's
//   executor. A branch that finishes while being started wins at once; later branches then never
//   start (their awaitables are destroyed unstarted).
// - The first branch to finish, with a value or an exception, wins. Every other branch gets Asio
//   terminal cancellation, and race returns only after all of them have finished unwinding.
// - Exceptions propagate: the winner's, and also a loser's if it ended with anything other than
//   operation_aborted (a failure, not the cancellation race asked for).
// - Cancelling the race cancels every branch; race still waits for them, then throws
//   operation_aborted (or returns the result of a branch that finished first).
// - Inside a branch, this_coro::executor is the race's strand: start long-lived tasks on
//   rt::executor() rather than on it. A branch that ignores cancellation (an operation without
//   cancellation-slot support) keeps race waiting until it finishes by itself.
// - A loser that produced a value anyway (a timer that fired in the same instant) has it dropped.
//   The receives, joins and locks of rt never produce a value in a losing branch: once cancelled
//   they take nothing (a granted lock is handed on). A branch keeps that guarantee as long as
//   nothing suspends between its receive and its end. An inner race used as a branch does suspend
//   there (it waits for its own losers), so it may hold a received value by the time the outer
//   race is decided: flatten races of receives into one race with more branches.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/awaitable.h"

namespace rt {
namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Shared state of one race; its functions are called on the race's strand only.
class RaceCore;
std::shared_ptr<RaceCore> make_race_core(std::size_t branches);
// Branch `index` finished its work: true if it is the winner (the others are then cancelled).
bool race_claim(RaceCore& core, std::size_t index);
// Branch `index` ended with `error`: the winner's error if it is first, else kept if not a
// cancellation.
void race_fail(RaceCore& core, std::size_t index, std::exception_ptr error);
// Starts the branches and waits for all of them; rethrows the error that decides the race.
awaitable<void> run_race(std::shared_ptr<RaceCore> core, std::vector<awaitable<void>> branches);

template <std::size_t I, class T, class Result>
awaitable<void> race_branch(RaceCore& core, awaitable<T> branch, std::optional<Result>& result) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      if (race_claim(core, I)) result.emplace(std::in_place_index<I>);
    } else {
      T value = co_await std::move(branch);
      if (race_claim(core, I)) result.emplace(std::in_place_index<I>, std::move(value));
    }
  } catch (...) {
    race_fail(core, I, std::current_exception());
  }
}

}  // namespace detail

template <class... Ts>
requires(sizeof...(Ts) >=
         2) awaitable<std::variant<detail::RaceValue<Ts>...>> race(awaitable<Ts>... branches) {
  using Result = std::variant<detail::RaceValue<Ts>...>;
  std::optional<Result> result;
  std::shared_ptr<detail::RaceCore> core = detail::make_race_core(sizeof...(Ts));
  std::vector<awaitable<void>> wrapped;
  wrapped.reserve(sizeof...(Ts));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (wrapped.push_back(detail::race_branch<I>(*core, std::move(branches), result)), ...);
  }
  (std::index_sequence_for<Ts...>{});
  co_await detail::run_race(core, std::move(wrapped));
  co_return std::move(*result);
}

}  // namespace rt
