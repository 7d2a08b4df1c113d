#pragma once
// connect_signal<Signature>: g_signal_connect with the handler's type checked at compile time.
// `Signature` is the signal's own, from the emitting instance to the last argument before the
// user data; the handler must take exactly those arguments and then the user data (gpointer),
// and the instance must be of the signature's first argument type. A handler of any other type
// does not convert and fails to compile, where a G_CALLBACK cast would take it silently.
// Private to the desktop layer, like GLib's headers.

#include <glib-object.h>

namespace kestrel::desktop {

template <class Signature>
struct SignalTraits;

template <class R, class Instance, class... Args>
struct SignalTraits<R(Instance*, Args...)> {
  using Handler = R (*)(Instance*, Args..., gpointer);
  using InstanceType = Instance*;
};

template <class Signature>
using SignalHandler = typename SignalTraits<Signature>::Handler;

template <class Signature>
gulong connect_signal(typename SignalTraits<Signature>::InstanceType instance, const char* signal,
                      SignalHandler<Signature> handler, gpointer data) {
  // GLib calls the handler through its marshaller with exactly the signal's argument types.
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                               static_cast<GConnectFlags>(0));
}

// What connects and what must not compile, checked wherever this header is included.
namespace signal_check {

template <class Signature, class Instance, class Handler>
concept Connectable = requires(Instance instance, Handler handler) {
  connect_signal<Signature>(instance, "", handler, nullptr);
};

struct OtherInstance;
using Sig = void(GObject*, gint);
using Right = void (*)(GObject*, gint, gpointer);

static_assert(Connectable<Sig, GObject*, Right>);
// Another argument type, a missing or an extra argument, another result, no user data.
static_assert(!Connectable<Sig, GObject*, void (*)(GObject*, guint, gpointer)>);
static_assert(!Connectable<Sig, GObject*, void (*)(GObject*, gpointer)>);
static_assert(!Connectable<Sig, GObject*, void (*)(GObject*, gint, gint, gpointer)>);
static_assert(!Connectable<Sig, GObject*, gboolean (*)(GObject*, gint, gpointer)>);
static_assert(!Connectable<Sig, GObject*, void (*)(GObject*, gint)>);
// A handler for another instance type, and an instance of another type.
static_assert(!Connectable<Sig, GObject*, void (*)(OtherInstance*, gint, gpointer)>);
static_assert(!Connectable<Sig, OtherInstance*, Right>);

}  // namespace signal_check

}  // namespace kestrel::desktop
