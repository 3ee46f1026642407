/*
 * Works out an instance's root folder from $HOME and the UTF-8 form of its id, both kept in locals
 * while instance_folder reads them through views.
 */
#include "instance.h"

#include <QtGlobal>

#include "instance/instance_folder.h"

namespace app {

Instance::Instance(QString id) : id_(std::move(id)) {
  const QByteArray home = qgetenv("HOME");
  const QByteArray name = id_.toUtf8();
  root_ = QString::fromStdString(
      sk::instance::instance_folder(std::string_view(home.constData(), home.size()),
                                    std::string_view(name.constData(), name.size())));
}

}  // namespace app
