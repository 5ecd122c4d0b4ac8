// Work beside the UI thread (a vmrun run, a list): one thread per piece of work, started
// guarded, its end posted back to the UI thread; its interrupt and join live here. The work
// touches no widget.
#pragma once

#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/interrupt.h"

namespace tolbrin {

class TBesideWork {
 public:
  // How a thread is made; tests give one that fails as at the user's process limit.
  using ThreadMaker = std::function<std::thread(std::function<void()>)>;
  // nullptr: std::thread.
  static void SetThreadMaker(ThreadMaker maker);

  TBesideWork() = default;
  ~TBesideWork() { End(); }
  TBesideWork(const TBesideWork&) = delete;
  TBesideWork& operator=(const TBesideWork&) = delete;

  // Runs `work` on a thread of its own, its vmrun runs ended by this work's interrupt; once it
  // has ended, the thread is joined and `ended` (with what the work threw, if anything) runs on
  // the UI thread through `context`, unless End came first or `context` is gone. False, with
  // why in `why`, when no thread could be made: nothing runs and `ended` is never called.
  bool Start(QObject* context, std::function<void()> work,
             std::function<void(std::exception_ptr)> ended, std::string& why);
  // Interrupts the work (a vmrun run is killed, none starts) and waits for its thread; its end
  // is then never posted. Nothing happens when no thread runs.
  void End();
  bool Running() const { return thread_.joinable(); }
  // Raised by End: work that waits on more than vmrun (a network transfer) watches it too.
  const platform::TInterrupt& Interrupt() const { return shared_->interrupt; }

 private:
  struct Shared {
    platform::TInterrupt interrupt;
    // Set on the UI thread by End: the posted end is dropped.
    bool dropped = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

}  // namespace tolbrin
