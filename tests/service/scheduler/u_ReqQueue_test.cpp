#include "service/scheduler/u_ReqQueue.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(RequestQueueTest, KeepsOrderAndEachKeyOnceWhateverItsCase) {
  TPOP3Account first("{AAA-1}"), first_in_lower_case("{aaa-1}"), second("{BBB-2}");
  TRequestQueue queue;
  EXPECT_EQ(queue.Pop(), nullptr);

  queue.Push(&first);
  queue.Push(&second);
  queue.Push(&first_in_lower_case);
  queue.Push(&first);
  EXPECT_EQ(queue.Count(), 2);

  EXPECT_EQ(queue.Pop(), &first);
  queue.Push(&first_in_lower_case);  // no longer queued: taken this time
  EXPECT_EQ(queue.Pop(), &second);
  EXPECT_EQ(queue.Pop(), &first_in_lower_case);
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_EQ(queue.Count(), 0);
}

TEST(RequestQueueTest, PopFirstTakesTheFirstThatMayStartAndKeepsTheOrderOfTheRest) {
  TPOP3Account a("{A}"), b("{B}"), c("{C}");
  TRequestQueue queue;
  queue.Push(&a);
  queue.Push(&b);
  queue.Push(&c);
  const auto not_a = [&](const TPOP3Account& mailbox) { return &mailbox != &a; };
  EXPECT_EQ(queue.PopFirst(not_a), &b);
  EXPECT_EQ(queue.PopFirst([](const TPOP3Account&) { return false; }), nullptr);
  EXPECT_EQ(queue.Count(), 2);
  EXPECT_EQ(queue.Pop(), &a);
  EXPECT_EQ(queue.Pop(), &c);
}

}  // namespace
}  // namespace kestrin
