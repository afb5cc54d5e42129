// The shared objects of an installation (those named with one
// $TESMORA_SHM_PREFIX) go when its last process ends cleanly.
//
// Every process that makes or opens one of them first joins: it holds a
// shared flock on the object "<prefix>TesmoraDLL_Users" for as long as this
// copy of the layer is loaded. At the end (exit, or the unload of the
// library that carries the copy) it leaves: when an exclusive flock comes at
// once, no other process is joined, and it removes the installation's
// objects and the users object while it holds it. A process that joins
// meanwhile waits on its shared flock and then finds the users object gone,
// so it takes a new one and makes every object afresh: no process maps an
// object that is removed under it, nor one half removed.
//
// A process killed (kill -9) cannot leave: its flock goes with it, and the
// next process that leaves as the last one, or the next that joins while no
// other is joined, removes what it left.
//
// Only objects whose contents a new start makes anew are removed: the
// segments, events, locks and guards in /dev/shm. A durable segment's file
// (the post ring in the data path) stays; only its guard goes.
#pragma once

#include <string>
#include <string_view>

namespace ts {

// Joins the installation of the current prefix when `name` (as given to
// ShmName) is one of its objects: once per prefix and process, again when
// the users object was removed meanwhile. Called by every function of the
// layer before it makes or opens a shared object.
void JoinSharedNames(std::string_view name);

// Leaves every installation this copy joined; the last process of one
// removes its objects. Runs by itself at the end (exit, or the unload of the
// library that holds this copy), after which this copy joins no more.
void LeaveSharedNames();

// flock, taken again after a signal.
int FlockRetry(int fd, int op);

}  // namespace ts
