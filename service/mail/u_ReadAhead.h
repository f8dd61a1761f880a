// TReadAhead: where the next message stands while the message before it ends.
//
// While the destination takes in the end of message i, the job asks for message i+1 ahead of its
// turn, so that neither server waits for the other between two messages: its envelope behind
// the final dot (to a server that offers PIPELINING, when the connection takes it at once), then
// its RETR, whose first bytes then wait in the connection's buffers. What went is one stage:
//
//   Nothing       nothing was asked ahead
//   EnvelopeSent  its envelope went; the SMTP client awaits its answers (T_SMTP::Step)
//   RetrSent      its RETR went (after its envelope, or alone): its answer is the next on the
//                  POP3 connection
//   Failed        asking for its RETR failed; the failure is raised at the message's turn
//
// Set is the one writer: the job sets the stage once a message's end has been asked for, and
// forgets it (Nothing) at the next message's turn. Belongs to the job's thread.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

namespace kestrin {

class TReadAhead {
 public:
  enum class TStage : std::uint8_t { Nothing, EnvelopeSent, RetrSent, Failed };

  // Message `index` (counted from 0; -1: none) is at `stage`; `number`: the number its RETR went
  // for, `failure`: why asking for it failed.
  void Set(int index, TStage stage, std::int32_t number = 0, std::exception_ptr failure = nullptr) {
    FIndex = index;
    FStage = stage;
    FNumber = number;
    FFailure = std::move(failure);
  }
  void Forget() { Set(-1, TStage::Nothing); }

  // The stage of message `index`: Nothing unless it is the one asked for ahead.
  TStage StageOf(int index) const { return index == FIndex ? FStage : TStage::Nothing; }
  // Whether message `index`'s RETR went ahead, or failed to.
  bool RetrAsked(int index) const {
    const TStage stage = StageOf(index);
    return stage == TStage::RetrSent || stage == TStage::Failed;
  }
  int Index() const { return FIndex; }
  std::int32_t Number() const { return FNumber; }
  std::exception_ptr Failure() const { return FFailure; }

 private:
  int FIndex = -1;
  TStage FStage = TStage::Nothing;
  std::int32_t FNumber = 0;
  std::exception_ptr FFailure;
};

}  // namespace kestrin
