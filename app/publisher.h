// The publisher's public key, when the host's publisher gave one: then a
// new version goes in only with that key's signature, and never one older
// than the highest it installed before (files/signed_version.h).
#pragma once

#include <string>

#include "files/signed_version.h"

const char kPublicKeyVariable[] = "UPDATER_PUBLIC_KEY";

// Taken out of the environment before anything is started, so that
// nothing the run starts inherits it.  Set to nothing or to anything but a
// key, it still asks for a check: one that no new version passes, for a key
// the publisher meant to give and a run that installs what it cannot check
// would be the very hole the key closes.
PublisherKey TakePublisherKey();
PublisherKey ReadPublisherKey(const std::string &value);
