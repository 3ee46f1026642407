#pragma once

// The in-process core channel of the background entry: the same control commands as the socket,
// sent to a core in this process through its exported C entry points sk_start, sk_call, sk_free.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstddef>

#include "ipc.h"
#include "platform_bridge.h"

namespace app {

// A NUL-terminated copy of some bytes that is overwritten with zeros before its memory is
// released, for texts that carry keys.
class SecretBuffer {
 public:
  explicit SecretBuffer(const QByteArray& bytes);
  ~SecretBuffer();
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  // Overwrites the bytes with zeros now (the destructor does it too).
  void wipe();

 private:
  char* data_;
  std::size_t size_;
};

class FfiChannel : public CommandChannel {
 public:
  static constexpr int kMasterKeyRetryMs = 700;

  // library: the file the entry points are looked up in; empty for the process's own image.
  FfiChannel(QString instance, PlatformBridge& bridge, QString library = {},
             int masterKeyRetryMs = kMasterKeyRetryMs);

  bool started() const { return started_; }
  // Starts the in-process core for the instance, once per channel.
  void start(QObject* context, std::function<void(Result<Done>)> done);
  // Fails with kind Ipc for a failure reply (or a key store the host does not give), Decode for a
  // malformed reply, Other when an entry point is missing.
  void call(const QString& command, const Params& params, QObject* context, ReplyFn done) override;

  // {"cmd": command, parameters in order, "instance": the instance (replacing a parameter of that
  // name in its place)}.
  static QByteArray requestText(const QString& instance, const QString& command,
                                const Params& params);

 private:
  void startWith(const QString& dataRoot, QObject* context, std::function<void(Result<Done>)> done);

  QString instance_;
  PlatformBridge& bridge_;
  QString library_;
  int masterKeyRetryMs_;
  bool started_ = false;
};

}  // namespace app
