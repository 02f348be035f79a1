// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The global-shortcuts portal client against a stand-in portal on a private session bus:
// binding asks for the key as the preferred trigger, the portal's Activated and
// Deactivated signals of that session and shortcut press and release the key, a
// refusal is reported, and without a portal there is nothing to open.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/shortcut_portal.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// GDBus checks incoming calls against these signatures, so onCall can unpack its arguments without
// testing their types. The signals are not declared here because emitting one does not consult
// this description.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

// Runs the default main context until pred holds, for at most 5 s.
bool spinUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running the context. Iterations never block; the short sleep lets conditions outside the
    // main context, such as a file appearing, be noticed too.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        usleep(1000);
    }
    return true;
}

// Runs the default main context for about 100 ms: what was sent by then has arrived.
void settle() {
    for (int i = 0; i < 100; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        usleep(1000);
    }
}

// Another client of the private bus, which tries to pass for the portal.
struct Forger {
    explicit Forger(const std::string& address)
        : conn(g_dbus_connection_new_for_address_sync(
              address.c_str(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr)) {}
    ~Forger() {
        if (!conn) return;
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }
    Forger(const Forger&) = delete;
    Forger& operator=(const Forger&) = delete;
    GDBusConnection* conn;
};

// The desktop's side: answers CreateSession and BindShortcuts through Request objects,
// on a thread and main context of its own (the client's open() waits synchronously).
struct FakePortal {
    GDBusConnection* conn = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    guint owner = 0, object = 0;
    std::atomic<bool> owned{false};
    std::atomic<bool> refuseBinding{false};
    // While set, CreateSession is answered only by releaseHeld().
    std::atomic<bool> holdResponses{false};
    std::string heldSender, heldPath, heldSession;
    std::mutex mu;
    // Written by onCall on the portal's thread. The test reads them through get(), which copies
    // the chosen field under mu.
    std::string session, trigger, shortcutId;
    std::string get(std::string FakePortal::*field) {
        std::lock_guard l(mu);
        return this->*field;
    }

    static std::string mangled(const char* sender) {
        std::string s = sender + 1;
        std::replace(s.begin(), s.end(), '.', '_');
        return s;
    }
    static std::string option(GVariant* opts, const char* key) {
        const char* v = nullptr;
        return g_variant_lookup(opts, key, "&s", &v) ? v : "";
    }
    void respond(const char* sender, const std::string& path, guint32 code, GVariant* results) {
        g_dbus_connection_emit_signal(conn, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
    }
    static void onCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* f = static_cast<FakePortal*>(data);
        const std::string base = "/org/freedesktop/portal/desktop/request/" + mangled(sender) + "/";
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        if (std::string_view(method) == "CreateSession") {
            GVariant* opts = g_variant_get_child_value(params, 0);
            const std::string path = base + option(opts, "handle_token");
            const std::string sess = "/org/freedesktop/portal/desktop/session/" + mangled(sender) + "/" +
                                     option(opts, "session_handle_token");
            {
                std::lock_guard l(f->mu);
                f->session = sess;
            }
            g_variant_unref(opts);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
            if (f->holdResponses) {
                std::lock_guard l(f->mu);
                f->heldSender = sender;
                f->heldPath = path;
                f->heldSession = sess;
                g_variant_builder_clear(&b);
                return;
            }
            g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(sess.c_str()));
            f->respond(sender, path, 0, g_variant_builder_end(&b));
            return;
        }
        const char* session = nullptr;
        GVariant* shortcuts = nullptr;
        const char* parent = nullptr;
        GVariant* opts = nullptr;
        g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &opts);
        const std::string path = base + option(opts, "handle_token");
        const char* id = nullptr;
        GVariant* props = nullptr;
        if (g_variant_n_children(shortcuts) == 1) {
            g_variant_get_child(shortcuts, 0, "(&s@a{sv})", &id, &props);
            std::lock_guard l(f->mu);
            f->shortcutId = id;
            f->trigger = option(props, "preferred_trigger");
            g_variant_unref(props);
        }
        g_variant_unref(shortcuts);
        g_variant_unref(opts);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
        f->respond(sender, path, f->refuseBinding ? 1 : 0, g_variant_builder_end(&b));
    }
    static GVariant* onProperty(GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                                gpointer) {
        return g_variant_new_uint32(1);
    }

    void start(const std::string& address) {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        std::atomic<bool> ready{false};
        thread = std::thread([&, address] {
            g_main_context_push_thread_default(context);
            serve(address);
            ready = true;
            g_main_loop_run(loop);
            stopOnThread();
            g_main_context_pop_thread_default(context);
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(ready && owned) && std::chrono::steady_clock::now() < end) usleep(1000);
        ASSERT_TRUE(owned) << "the stand-in portal did not get its name";
    }
    void serve(const std::string& address) {
        conn =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!conn) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {onCall, onProperty, nullptr, {}};
        object = g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        owner = g_bus_own_name_on_connection(
            conn, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer d) { static_cast<FakePortal*>(d)->owned = true; }, nullptr, this,
            nullptr);
    }
    void stopOnThread() {
        if (owner) g_bus_unown_name(owner);
        if (object) g_dbus_connection_unregister_object(conn, object);
        owner = object = 0;
        if (conn) {
            g_dbus_connection_flush_sync(conn, nullptr, nullptr);
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
            conn = nullptr;
        }
    }
    ~FakePortal() {
        if (loop) g_main_loop_quit(loop);
        if (thread.joinable()) thread.join();
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }
    void releaseHeld() {
        holdResponses = false;
        std::lock_guard l(mu);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(heldSession.c_str()));
        respond(heldSender.c_str(), heldPath, 0, g_variant_builder_end(&b));
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    }
    // The portal closes the session, as it does when the desktop ends it.
    void closeSession(const std::string& sess) { emitClosed(conn, sess); }
    static void emitClosed(GDBusConnection* from, const std::string& sess) {
        g_dbus_connection_emit_signal(
            from, nullptr, sess.c_str(), "org.freedesktop.portal.Session", "Closed",
            g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr);
        g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }
    // The portal leaves the bus (it crashed, or the desktop restarted it).
    void leave() { g_dbus_connection_close_sync(conn, nullptr, nullptr); }
    void emit(const char* signal, const std::string& sess, const char* id) { emitFrom(conn, signal, sess, id); }
    static void emitFrom(GDBusConnection* conn, const char* signal, const std::string& sess, const char* id) {
        g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.GlobalShortcuts", signal,
                                      g_variant_new("(ost@a{sv})", sess.c_str(), id, guint64(0),
                                                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                      nullptr);
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    }
};

// A private session bus that starts no services (a portal installed on the machine must
// not answer), made the process's session bus.
struct PrivateBus {
    fs::path dir;
    std::string address;
    pid_t daemon = -1;
    GDBusConnection* bus = nullptr;

    void start() {
        char tmpl[] = "/tmp/orva-portal-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        address = "unix:path=" + (dir / "bus").string();
        const fs::path config = dir / "bus.conf";
        {
            FILE* f = std::fopen(config.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fprintf(f,
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>%s</listen>"
                         "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                         "<allow receive_sender=\"*\"/><allow send_requested_reply=\"false\"/></policy></busconfig>\n",
                         address.c_str());
            std::fclose(f);
        }
        std::string arg = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", nullptr};
        ASSERT_EQ(posix_spawnp(&daemon, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        ASSERT_TRUE(spinUntil([&] { return fs::exists(dir / "bus"); }));
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // The process's session bus must outlive the daemon quietly at the end. The socket
        // file can appear before the daemon listens on it: connect until it answers.
        ASSERT_TRUE(spinUntil([&] { return (bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) != nullptr; }));
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
    ~PrivateBus() {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
        if (!dir.empty()) fs::remove_all(dir);
    }
};

bool haveDaemon() { return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }

// One bus for all tests of the process: GLib keeps the process's session bus once it has
// connected to it.
PrivateBus& sharedBus() {
    static PrivateBus b;
    if (b.daemon < 0) b.start();
    return b;
}

TEST(ShortcutPortal, BindsTheKeyAndFollowsItsSignals) {
    if (!haveDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus& privateBus = sharedBus();
    ASSERT_NE(privateBus.bus, nullptr);
    const std::string& address = privateBus.address;

    EXPECT_EQ(app::ShortcutPortal::open(), nullptr) << "no portal on the bus yet";

    FakePortal fake;
    fake.start(address);
    auto portal = app::ShortcutPortal::open();
    ASSERT_NE(portal, nullptr);

    std::vector<bool> keys;
    std::vector<std::string> results;
    portal->bind(
        "F9", [&](bool down) { keys.push_back(down); }, [&](const std::string& r) { results.push_back(r); });
    ASSERT_TRUE(spinUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<std::string>{""});
    EXPECT_EQ(fake.get(&FakePortal::trigger), "F9");
    EXPECT_EQ(fake.get(&FakePortal::shortcutId), "push-to-talk");
    const std::string session = fake.get(&FakePortal::session);
    ASSERT_FALSE(session.empty());

    // Another shortcut, or another session's, is not the key.
    const std::string otherSession = "/org/freedesktop/portal/desktop/session/x/other";
    for (const char* signal : {"Activated", "Deactivated"}) fake.emit(signal, session, "another");
    for (const char* signal : {"Activated", "Deactivated"}) fake.emit(signal, otherSession, "push-to-talk");
    fake.emit("Activated", session, "push-to-talk");
    fake.emit("Activated", session, "push-to-talk");  // a repeat changes nothing
    fake.emit("Deactivated", session, "push-to-talk");
    ASSERT_TRUE(spinUntil([&] { return keys.size() >= 2; }));
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(keys, (std::vector<bool>{true, false}));

    // Held while it is replaced: released first. A refused binding is reported.
    fake.emit("Activated", session, "push-to-talk");
    ASSERT_TRUE(spinUntil([&] { return keys.size() == 3; }));
    fake.refuseBinding = true;
    results.clear();
    portal->bind(
        "F10", [&](bool down) { keys.push_back(down); }, [&](const std::string& r) { results.push_back(r); });
    EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false}));
    ASSERT_TRUE(spinUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<std::string>{"the desktop did not bind the key: the binding was refused"});
    EXPECT_EQ(fake.get(&FakePortal::trigger), "F10");

    results.clear();
    portal->bind("", nullptr, [&](const std::string& r) { results.push_back(r); });
    EXPECT_EQ(results, std::vector<std::string>{""});

    portal.reset();
}

// The station's portal client bound to the fake portal on the private bus, with what its
// key and its answers reported.
class PortalOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus = &sharedBus();
        ASSERT_NE(bus->bus, nullptr);
        fake.start(bus->address);
        portal = app::ShortcutPortal::open();
        ASSERT_NE(portal, nullptr);
    }
    PrivateBus* bus = nullptr;
    FakePortal fake;
    std::unique_ptr<app::ShortcutPortal> portal;  // goes before the fake
    std::vector<bool> keys;
    std::vector<std::string> results;
};

// Another client of the bus sends the portal's signals: none of them keys or releases
// the transmitter. The key held when the portal closes the session, or leaves the bus,
// is released.
TEST_F(PortalOnTheBus, TakesTheKeyOnlyFromThePortalAndReleasesItWhenThePortalGoes) {
    auto bind = [&] {
        results.clear();
        portal->bind(
            "F9", [&](bool down) { keys.push_back(down); }, [&](const std::string& r) { results.push_back(r); });
        ASSERT_TRUE(spinUntil([&] { return !results.empty(); }));
        ASSERT_EQ(results, std::vector<std::string>{""});
    };
    ASSERT_NO_FATAL_FAILURE(bind());
    const std::string session = fake.get(&FakePortal::session);

    Forger other(bus->address);
    GDBusConnection* forger = other.conn;
    ASSERT_NE(forger, nullptr);
    FakePortal::emitFrom(forger, "Activated", session, "push-to-talk");
    settle();
    EXPECT_EQ(keys, std::vector<bool>{}) << "a forged Activated keyed the transmitter";

    fake.emit("Activated", session, "push-to-talk");
    ASSERT_TRUE(spinUntil([&] { return keys.size() == 1; }));
    FakePortal::emitFrom(forger, "Deactivated", session, "push-to-talk");
    FakePortal::emitClosed(forger, session);
    settle();
    EXPECT_EQ(keys, std::vector<bool>{true}) << "a forged signal released the key";

    fake.closeSession(session);
    ASSERT_TRUE(spinUntil([&] { return keys.size() == 2; })) << "the closed session's key stayed down";
    EXPECT_EQ(keys, (std::vector<bool>{true, false}));
    fake.emit("Activated", session, "push-to-talk");
    settle();
    EXPECT_EQ(keys.size(), 2u) << "a closed session's shortcut still keys";

    ASSERT_NO_FATAL_FAILURE(bind());
    fake.emit("Activated", fake.get(&FakePortal::session), "push-to-talk");
    ASSERT_TRUE(spinUntil([&] { return keys.size() == 3; }));
    fake.leave();
    ASSERT_TRUE(spinUntil([&] { return keys.size() == 4; })) << "the key stayed down after the portal left";
    EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false}));

    portal.reset();
}

// Another client answers the station's request in the portal's place, naming a session
// of its own: the answer is ignored, and the portal's own answer binds the key.
TEST_F(PortalOnTheBus, TakesTheAnswerToItsRequestOnlyFromThePortal) {
    fake.holdResponses = true;
    portal->bind(
        "F9", [&](bool down) { keys.push_back(down); }, [&](const std::string& r) { results.push_back(r); });
    ASSERT_TRUE(spinUntil([&] { return !fake.get(&FakePortal::heldPath).empty(); }));

    Forger other(bus->address);
    GDBusConnection* forger = other.conn;
    ASSERT_NE(forger, nullptr);
    const std::string forged = "/org/freedesktop/portal/desktop/session/forged/s";
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(forged.c_str()));
    g_dbus_connection_emit_signal(forger, fake.get(&FakePortal::heldSender).c_str(),
                                  fake.get(&FakePortal::heldPath).c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&b)), nullptr);
    g_dbus_connection_flush_sync(forger, nullptr, nullptr);
    settle();
    FakePortal::emitFrom(forger, "Activated", forged, "push-to-talk");
    settle();
    EXPECT_EQ(keys, std::vector<bool>{}) << "the forged session keyed the transmitter";

    fake.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<std::string>{""});
    fake.emit("Activated", fake.get(&FakePortal::heldSession), "push-to-talk");
    ASSERT_TRUE(spinUntil([&] { return keys.size() == 1; })) << "the portal's own session does not key";

    portal.reset();
}

}  // namespace
