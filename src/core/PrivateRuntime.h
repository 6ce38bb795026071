#pragma once

#include <QString>
#include <QtGlobal>

namespace orvane {

// The folder for this user's sockets and lock files: the runtime folder ($XDG_RUNTIME_DIR) when
// it is a directory the user owns that nobody else may enter, else "orvane-runtime" under the
// user's cache folder, created and checked the same way. Never the shared temporary folder:
// another local user could create the names there first and receive what we hand over.
// Empty when no such folder can be had; `problem` then says why.
QString privateRuntimeFolder(QString *problem = nullptr);

// Whether `path` is a directory (not a link) owned by this user with no access for anyone else.
// A directory of ours that is merely too open is closed to 0700 first.
bool isPrivateFolder(const QString &path, QString *problem = nullptr);

// Whether the process at the other end of a connected local socket runs as this user.
// `expectedUid` is normally getuid().
bool peerIsUser(qintptr socketDescriptor, uint expectedUid);
bool peerIsThisUser(qintptr socketDescriptor);

} // namespace orvane
