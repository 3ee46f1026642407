/*
 * Runs the core inside this process: each native call looks up C entry points, runs on its own
 * detached thread and returns its outcome to the caller's event loop. The first call leads through
 * start, which asks the bridge for the data root and then the master key before sk_start; started_
 * is set only on a good reply, so a failed start is tried again by the next call. Texts handed to
 * the core sit in SecretBuffers, and its replies are copied and released in take before decode
 * reads them.
 */
#include "ffi_channel.h"

#include <dlfcn.h>

#include <QFile>
#include <QPointer>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace app {

namespace {

constexpr const char* kUnknownCoreError = "неизвестная ошибка ядра";

using StartFn = char* (*)(const char*, const char*, const char*);
using CallFn = char* (*)(const char*);
using FreeFn = void (*)(char*);

// The reply text of one native call, or the failure to make it.
struct Native {
  // While false, text holds an error and decode must not parse it as a reply.
  bool ok = false;
  std::string text;  // the reply, or the lookup error
};

// Looks a symbol up in the library (or the process image when library is empty).
void* lookup(const QByteArray& library, const char* name, std::string& error) {
  // A null name makes dlopen give the process's own image. Opening a library that is already
  // loaded gives the same handle, so repeated lookups don't load it twice.
  void* handle = ::dlopen(library.isEmpty() ? nullptr : library.constData(), RTLD_NOW);
  if (handle == nullptr) {
    error = ::dlerror();
    return nullptr;
  }
  ::dlerror();
  // The dlerror call before this clears any older error, so the text read after a failed dlsym
  // belongs to this symbol.
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    const char* text = ::dlerror();
    error = text != nullptr ? text : std::string(name) + ": not found";
  }
  // The handle stays open: the entry points live as long as the process.
  return symbol;
}

// Copies a reply and hands it back to sk_free, also when the copy fails.
Native take(char* reply, FreeFn release) {
  // A null reply counts as a call that was made: ok is true with an empty text, and decode hands
  // that to decodeReply. There is nothing to release then.
  Native out;
  if (reply == nullptr) {
    out.ok = true;
    return out;
  }
  // The guard frees the reply on both ways out, after the copy is done or has thrown. Native.text
  // owns its bytes, so the result stays valid after the release.
  struct Release {
    char* reply;
    FreeFn release;
    ~Release() { release(reply); }
  } guard{reply, release};
  try {
    out.text = reply;
    out.ok = true;
  } catch (...) {
    out.text = "ответ ядра не скопировался";
  }
  return out;
}

// Runs job on a short-lived thread and delivers its outcome on the event loop while context lives.
void onWorker(QObject* context, std::function<Native()> job, std::function<void(Native)> done) {
  // The thread is detached, so job must own what it uses; the callers here capture shared pointers
  // and byte arrays by value. The queued call keeps done off the worker, and the guard is tested
  // again on delivery because context may go while the native call runs.
  QPointer<QObject> guard(context);
  std::thread([guard, job = std::move(job), done = std::move(done)]() mutable {
    Native result = job();
    QMetaObject::invokeMethod(
        guard.data(),
        [guard, done = std::move(done), result = std::move(result)]() mutable {
          if (guard) done(std::move(result));
        },
        Qt::QueuedConnection);
  }).detach();
}

Reply decode(const Native& native) {
  // A missing entry point or a failed copy becomes kind Other; what the core itself answered is
  // judged by decodeReply.
  if (!native.ok) return Failure::of(Failure::Kind::Other, QString::fromStdString(native.text));
  return IpcClient::decodeReply(QByteArray::fromStdString(native.text),
                                QString::fromUtf8(kUnknownCoreError));
}

}  // namespace

SecretBuffer::SecretBuffer(const QByteArray& bytes)
    : data_(static_cast<char*>(std::malloc(std::size_t(bytes.size()) + 1))),
      size_(std::size_t(bytes.size())) {
  // The constructor has no failure result, and the copy below needs the memory, so the process
  // ends here.
  if (data_ == nullptr) std::abort();
  std::memcpy(data_, bytes.constData(), size_);
  data_[size_] = '\0';
}

SecretBuffer::~SecretBuffer() {
  wipe();
  std::free(data_);
}

// Clears size_ + 1 bytes, the closing NUL included. size_ stays as it is, so a second wipe, such
// as the destructor's after an early one, is harmless. explicit_bzero is used because a plain
// memset just before free may be optimised away.
void SecretBuffer::wipe() {
  ::explicit_bzero(data_, size_ + 1);
}

FfiChannel::FfiChannel(QString instance, PlatformBridge& bridge, QString library,
                       int masterKeyRetryMs)
    : instance_(std::move(instance)),
      bridge_(bridge),
      library_(std::move(library)),
      masterKeyRetryMs_(masterKeyRetryMs) {}

QByteArray FfiChannel::requestText(const QString& instance, const QString& command,
                                   const Params& params) {
  OrderedJson request;
  request.set(QStringLiteral("cmd"), command);
  for (const auto& [key, value] : params) request.set(key, value);
  // Set after the parameters so that the channel's own instance wins over one passed in.
  request.set(QStringLiteral("instance"), instance);
  return request.bytes();
}

void FfiChannel::start(QObject* context, std::function<void(Result<Done>)> done) {
  if (started_) {
    // Answers from the event loop even when nothing is left to do, so done does not run inside
    // start.
    QTimer::singleShot(0, context, [done = std::move(done)] { done(Done{}); });
    return;
  }
  // Failures of kind Ipc pass unchanged; others are turned into Ipc with the key store text in
  // front.
  auto fail = [done](const Failure& failure) {
    // What the host fails with becomes a key store that is not available.
    done(failure.isIpc()
             ? failure
             : Failure::ipc(QStringLiteral("хранилище ключей недоступно: ") + failure.text));
  };
  bridge_.dataRoot(context, [this, context, done, fail](Result<QString> root) {
    if (!root) return fail(root.failure());
    startWith(*root, context, done);
  });
}

void FfiChannel::startWith(const QString& dataRoot, QObject* context,
                           std::function<void(Result<Done>)> done) {
  auto fail = [done](const Failure& failure) {
    done(failure.isIpc()
             ? failure
             : Failure::ipc(QStringLiteral("хранилище ключей недоступно: ") + failure.text));
  };
  // Reached from either the first or the second key request. It makes the core's arguments on the
  // event loop, and the worker then shares ownership of the three buffers.
  auto withKey = [this, dataRoot, context, done](QString key) {
    const QByteArray library = QFile::encodeName(library_);
    auto root = std::make_shared<SecretBuffer>(dataRoot.toUtf8());
    auto name = std::make_shared<SecretBuffer>(instance_.toUtf8());
    QByteArray keyBytes = key.toUtf8();
    auto secret = std::make_shared<SecretBuffer>(keyBytes);
    // The SecretBuffer has its own copy by now, so clearing this one leaves the key for the core
    // intact.
    keyBytes.fill('\0');
    key.fill(QChar(0));
    onWorker(
        context,
        [library, root, name, secret]() mutable {
          Native out;
          auto* start = reinterpret_cast<StartFn>(lookup(library, "sk_start", out.text));
          // sk_free is looked up before sk_start runs: without it the reply could not be given
          // back, so the core is not started at all.
          auto* release = start != nullptr
                              ? reinterpret_cast<FreeFn>(lookup(library, "sk_free", out.text))
                              : nullptr;
          if (start != nullptr && release != nullptr)
            out = take(start(root->data(), name->data(), secret->data()), release);
          // The key leaves memory as soon as the core has it.
          secret->wipe();
          return out;
        },
        [this, done](const Native& native) {
          const Reply reply = decode(native);
          // started_ stays false here, so a later start goes through the data root and key
          // requests again.
          if (!reply) return done(reply.failure());
          started_ = true;
          done(Done{});
        });
  };
  // The key is asked for at most twice. The first failure is dropped, and only the second reaches
  // the caller.
  bridge_.masterKey(context, [this, context, fail, withKey](Result<QString> key) {
    if (key) return withKey(key.value());
    // One more try a little later: the host's key store may be waking up.
    QTimer::singleShot(masterKeyRetryMs_, context, [this, context, fail, withKey] {
      bridge_.masterKey(context, [fail, withKey](Result<QString> again) {
        if (!again) return fail(again.failure());
        withKey(again.value());
      });
    });
  });
}

void FfiChannel::call(const QString& command, const Params& params, QObject* context,
                      ReplyFn done) {
  // Built before the start, since params is a reference and the start may end long after this
  // method returns.
  const QByteArray request = requestText(instance_, command, params);
  start(context, [this, request, context, done = std::move(done)](Result<Done> started) {
    if (!started) return done(started.failure());
    const QByteArray library = QFile::encodeName(library_);
    // Calls are not queued behind each other: each gets its own thread, so two made in a row may
    // overlap and finish in either order.
    onWorker(
        context,
        [library, request] {
          Native out;
          auto* call = reinterpret_cast<CallFn>(lookup(library, "sk_call", out.text));
          auto* release = call != nullptr
                              ? reinterpret_cast<FreeFn>(lookup(library, "sk_free", out.text))
                              : nullptr;
          if (call != nullptr && release != nullptr) {
            // Gives sk_call a NUL-terminated text of its own, which must live until the call
            // returns; it is wiped when this block ends.
            SecretBuffer text(request);
            out = take(call(text.data()), release);
          }
          return out;
        },
        [done](const Native& native) { done(decode(native)); });
  });
}

}  // namespace app
