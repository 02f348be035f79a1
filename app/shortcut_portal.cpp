// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/shortcut_portal.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace app {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcut = "push-to-talk";

}  // namespace

struct ShortcutPortal::Impl {
    GDBusConnection* bus = nullptr;
    std::string sender;  // the connection's unique name as request paths spell it
    // The portal's unique name on the bus, empty while nobody owns the portal's name.
    // Signals count only from it: any client of the bus can send signals of any name.
    std::string owner;
    guint watch = 0;   // the portal's name
    guint closed = 0;  // the session's Closed signal
    guint activated = 0, deactivated = 0;
    guint response = 0;  // the pending request's Response subscription
    std::function<void(uint32_t, GVariant*)> onResponse;
    std::string session;
    std::function<void(bool)> onKey;
    // The last state seen for the key, so that repeated signals are dropped and release() knows
    // whether a key-up is owed.
    bool down = false;
    unsigned counter = 0;
    unsigned generation = 0;  // of the newest bind; answers to older ones are dropped

    ~Impl() {
        if (watch) g_bus_unwatch_name(watch);
        for (guint id : {activated, deactivated, response})
            if (id) g_dbus_connection_signal_unsubscribe(bus, id);
        closeSession();
        g_object_unref(bus);
    }

    bool fromPortal(const char* senderName) const { return !owner.empty() && senderName && owner == senderName; }

    void closeSession() {
        if (session.empty()) return;
        g_dbus_connection_call(bus, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        forgetSession();
    }

    // The session is over (closed by either side, or the portal is gone): its shortcut
    // keys nothing any more.
    void forgetSession() {
        if (closed) g_dbus_connection_signal_unsubscribe(bus, closed);
        closed = 0;
        session.clear();
    }

    // Reports a key still held as up. It has to run before onKey is replaced, or the old listener
    // would stay at "down".
    void release() {
        if (down && onKey) onKey(false);
        down = false;
    }
};

namespace {

using Impl = ShortcutPortal::Impl;

void onShortcut(GDBusConnection*, const char* sender, const char*, const char*, const char* signal, GVariant* params,
                gpointer data) {
    auto* p = static_cast<Impl*>(data);
    if (!p->fromPortal(sender)) return;
    const char* session = nullptr;
    const char* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    g_variant_unref(options);
    if (p->session.empty() || p->session != session || std::string_view(id) != kShortcut) return;
    const bool down = std::string_view(signal) == "Activated";
    if (down == p->down) return;
    p->down = down;
    if (p->onKey) p->onKey(down);
}

void onResponseSignal(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* params,
                      gpointer data) {
    auto* p = static_cast<Impl*>(data);
    if (!p->fromPortal(sender)) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 0;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    g_dbus_connection_signal_unsubscribe(p->bus, p->response);
    p->response = 0;
    auto then = std::move(p->onResponse);
    p->onResponse = nullptr;
    if (then) then(code, results);
    g_variant_unref(results);
}

// The desktop closed the shortcut session: a key held in it is released.
void onSessionClosed(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant*,
                     gpointer data) {
    auto* p = static_cast<Impl*>(data);
    if (!p->fromPortal(sender)) return;
    p->release();
    p->forgetSession();
}

void onPortalAppeared(GDBusConnection*, const char*, const char* nameOwner, gpointer data) {
    static_cast<Impl*>(data)->owner = nameOwner ? nameOwner : "";
}

// The portal left the bus: its session went with it, and a key held in it is released.
// A portal that comes back under a new owner serves the next bind.
void onPortalVanished(GDBusConnection*, const char*, gpointer data) {
    auto* p = static_cast<Impl*>(data);
    p->owner.clear();
    p->release();
    p->forgetSession();
}

// What a method call needs when it completes; onCallDone takes ownership of it and deletes it.
struct Call {
    std::weak_ptr<Impl> portal;
    unsigned generation;
    std::function<void(const std::string&)> fail;
};

void onCallDone(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    // A reply only says that the call was accepted. The result comes with the Response signal, so
    // there is nothing more to do.
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    const std::string why = err ? err->message : "no answer";
    g_clear_error(&err);
    auto p = call->portal.lock();
    // A failed call is reported only while its bind is still the newest one and the portal object
    // exists.
    if (p && p->generation == call->generation && call->fail) call->fail(why);
}

// Calls a portal method that answers through a Request object: args gets the handle
// token to put in its options; then gets the Response's code and results.
void request(const std::shared_ptr<Impl>& p, const char* method,
             const std::function<GVariant*(const std::string& token)>& args,
             std::function<void(uint32_t, GVariant*)> then, std::function<void(const std::string&)> fail) {
    const std::string token = "orvalink" + std::to_string(++p->counter);
    const std::string path = std::string(kPath) + "/request/" + p->sender + "/" + token;
    if (p->response) g_dbus_connection_signal_unsubscribe(p->bus, p->response);
    p->onResponse = std::move(then);
    // Subscribed before the call, so that an early answer is not missed.
    p->response =
        g_dbus_connection_signal_subscribe(p->bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponseSignal, p.get(), nullptr);
    g_dbus_connection_call(p->bus, kPortal, kPath, kShortcuts, method, args(token), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onCallDone,
                           new Call{p, p->generation, std::move(fail)});
}

// Builds a dictionary of string values. The result is a floating reference, which the
// g_variant_new call around it takes over. The caller supplies the builder, one for each
// dictionary being built.
GVariant* vardict(std::initializer_list<std::pair<const char*, std::string>> entries, GVariantBuilder* b) {
    g_variant_builder_init(b, G_VARIANT_TYPE_VARDICT);
    for (const auto& [k, v] : entries) g_variant_builder_add(b, "{sv}", k, g_variant_new_string(v.c_str()));
    return g_variant_builder_end(b);
}

}  // namespace

ShortcutPortal::ShortcutPortal(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShortcutPortal::~ShortcutPortal() = default;

std::unique_ptr<ShortcutPortal> ShortcutPortal::open() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* version = g_dbus_connection_call_sync(bus, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                    g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!version) {
        g_object_unref(bus);
        return nullptr;
    }
    g_variant_unref(version);
    auto p = std::make_shared<Impl>();
    p->bus = bus;
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", kPortal), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (owner) {
        const char* name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        p->owner = name;
        g_variant_unref(owner);
    }
    p->watch = g_bus_watch_name_on_connection(bus, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE, onPortalAppeared,
                                              onPortalVanished, p.get(), nullptr);
    // ":1.42" is spelled "1_42" in request paths.
    std::string name = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    std::replace(name.begin(), name.end(), '.', '_');
    p->sender = name;
    for (auto [signal, id] : {std::pair{"Activated", &p->activated}, {"Deactivated", &p->deactivated}})
        *id = g_dbus_connection_signal_subscribe(bus, nullptr, kShortcuts, signal, kPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, onShortcut, p.get(), nullptr);
    return std::unique_ptr<ShortcutPortal>(new ShortcutPortal(std::move(p)));
}

void ShortcutPortal::bind(const std::string& key, std::function<void(bool)> onKey,
                          std::function<void(const std::string&)> done) {
    auto p = impl_;
    ++p->generation;
    p->release();
    p->closeSession();
    p->onKey = nullptr;
    if (key.empty()) {
        if (done) done("");
        return;
    }
    const unsigned gen = p->generation;
    std::weak_ptr<Impl> weak = p;
    auto fail = [done](const std::string& why) {
        if (done) done("the desktop did not bind the key: " + why);
    };
    request(
        p, "CreateSession",
        [&](const std::string& token) {
            GVariantBuilder b;
            return g_variant_new("(@a{sv})", vardict({{"handle_token", token}, {"session_handle_token", token}}, &b));
        },
        [weak, gen, key, onKey = std::move(onKey), done, fail](uint32_t code, GVariant* results) mutable {
            auto p = weak.lock();
            if (!p || p->generation != gen) return;
            GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
            if (code != 0 || !handle ||
                !(g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))) {
                if (handle) g_variant_unref(handle);
                fail(code != 0 ? "the session was refused" : "no session");
                return;
            }
            p->session = g_variant_get_string(handle, nullptr);
            g_variant_unref(handle);
            p->closed = g_dbus_connection_signal_subscribe(p->bus, nullptr, "org.freedesktop.portal.Session", "Closed",
                                                           p->session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           onSessionClosed, p.get(), nullptr);
            const std::string session = p->session;
            request(
                p, "BindShortcuts",
                [&](const std::string& token) {
                    GVariantBuilder list, opts, options;
                    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
                    g_variant_builder_add(
                        &list, "(s@a{sv})", kShortcut,
                        vardict({{"description", "Push to talk"}, {"preferred_trigger", key}}, &opts));
                    return g_variant_new("(oa(sa{sv})s@a{sv})", session.c_str(), &list, "",
                                         vardict({{"handle_token", token}}, &options));
                },
                [weak, gen, onKey = std::move(onKey), done, fail](uint32_t code, GVariant*) mutable {
                    auto p = weak.lock();
                    if (!p || p->generation != gen) return;
                    if (code != 0) return fail("the binding was refused");
                    p->onKey = std::move(onKey);
                    if (done) done("");
                },
                fail);
        },
        fail);
}

}  // namespace app
