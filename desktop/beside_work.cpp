#include "desktop/beside_work.h"

#include <system_error>
#include <utility>

#include "core/vmrun.h"

namespace tolbrin {

namespace {
TBesideWork::ThreadMaker& Maker() {
  static TBesideWork::ThreadMaker maker;
  return maker;
}
}  // namespace

void TBesideWork::SetThreadMaker(ThreadMaker maker) {
  Maker() = std::move(maker);
}

bool TBesideWork::Start(QObject* context, std::function<void()> work,
                        std::function<void(std::exception_ptr)> ended, std::string& why) {
  std::shared_ptr<Shared> shared = shared_;
  QPointer<QObject> target(context);
  auto body = [this, shared, target, work = std::move(work), ended = std::move(ended)] {
    std::exception_ptr error;
    {
      Tvmrun::TRunLimits limits;
      limits.interrupt = &shared->interrupt;
      const Tvmrun::TRunLimitsScope scope(limits);
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
    }
    // The last step of the thread. On the UI thread `dropped` tells whether End came first
    // (then this object may be gone and nothing of it is touched).
    QMetaObject::invokeMethod(
        target.data(),
        [this, shared, ended, error] {
          if (shared->dropped) return;
          thread_.join();
          ended(error);
        },
        Qt::QueuedConnection);
  };
  // The user's process limit, or no memory for a stack: the work does not run, and the caller
  // says so; nothing is thrown into the event loop.
  try {
    thread_ = Maker() ? Maker()(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    why = e.what();
    return false;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  return true;
}

void TBesideWork::End() {
  shared_->dropped = true;
  shared_->interrupt.Raise();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolbrin
