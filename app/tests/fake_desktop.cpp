// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// A stand-in for the desktop's services on a private session bus, for the window tests:
// the global-shortcuts portal (org.freedesktop.portal.Desktop) and the notification
// service (org.freedesktop.Notifications).
//
//   orvalink_fake_desktop
//
// Reports on stdout, one line each: "ready" once both names are owned, "bound TRIGGER"
// when a client binds its shortcut, "notify ID<TAB>APP<TAB>SUMMARY<TAB>BODY<TAB>ACTIONS"
// for each notification (ACTIONS: the action keys, comma-separated). Takes commands on
// stdin: "press" / "release" (the bound shortcut's Activated / Deactivated), "invoke ID"
// (the user clicks notification ID: ActionInvoked "default"). Ends at the end of stdin.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

constexpr const char* kNotifyXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='ActivationToken'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

struct Desktop {
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    std::string session;  // the newest shortcut session
    guint32 lastId = 0;
    int owned = 0;
};

std::string mangled(const char* sender) {
    std::string s = sender + 1;
    for (char& c : s)
        if (c == '.') c = '_';
    return s;
}

std::string option(GVariant* opts, const char* key) {
    const char* v = nullptr;
    return g_variant_lookup(opts, key, "&s", &v) ? v : "";
}

// Tabs and line ends of the client's texts would break the report's lines.
std::string flat(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
}

void respond(Desktop* d, const char* sender, const std::string& path, GVariant* results) {
    g_dbus_connection_emit_signal(d->bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, results), nullptr);
}

void onPortalCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
                  GDBusMethodInvocation* inv, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    const std::string base = "/org/freedesktop/portal/desktop/request/" + mangled(sender) + "/";
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    if (std::string_view(method) == "CreateSession") {
        GVariant* opts = g_variant_get_child_value(params, 0);
        const std::string path = base + option(opts, "handle_token");
        d->session =
            "/org/freedesktop/portal/desktop/session/" + mangled(sender) + "/" + option(opts, "session_handle_token");
        g_variant_unref(opts);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
        g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(d->session.c_str()));
        respond(d, sender, path, g_variant_builder_end(&b));
        return;
    }
    const char* session = nullptr;
    GVariant* shortcuts = nullptr;
    const char* parent = nullptr;
    GVariant* opts = nullptr;
    g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &opts);
    const std::string path = base + option(opts, "handle_token");
    std::string trigger;
    if (g_variant_n_children(shortcuts) == 1) {
        const char* id = nullptr;
        GVariant* props = nullptr;
        g_variant_get_child(shortcuts, 0, "(&s@a{sv})", &id, &props);
        trigger = option(props, "preferred_trigger");
        g_variant_unref(props);
    }
    g_variant_unref(shortcuts);
    g_variant_unref(opts);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    respond(d, sender, path, g_variant_builder_end(&b));
    std::printf("bound %s\n", trigger.c_str());
}

GVariant* onPortalProperty(GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) {
    return g_variant_new_uint32(1);
}

void onNotifyCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                  GDBusMethodInvocation* inv, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    const std::string_view m = method;
    if (m == "GetCapabilities") {
        const char* caps[] = {"actions", "body", nullptr};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        return;
    }
    if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
        return;
    }
    if (m == "CloseNotification") {
        g_dbus_method_invocation_return_value(inv, nullptr);
        return;
    }
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariant *actions = nullptr, *hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    std::string keys;
    // Actions come in pairs: key, label.
    for (gsize i = 0; i + 1 < g_variant_n_children(actions); i += 2) {
        const char* key = nullptr;
        g_variant_get_child(actions, i, "&s", &key);
        if (!keys.empty()) keys += ',';
        keys += flat(key);
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    const guint32 id = replaces != 0 ? replaces : ++d->lastId;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    std::printf("notify %u\t%s\t%s\t%s\t%s\n", id, flat(app).c_str(), flat(summary).c_str(), flat(body).c_str(),
                keys.c_str());
}

void shortcut(Desktop* d, const char* signal) {
    if (d->session.empty()) return;
    g_dbus_connection_emit_signal(d->bus, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", signal,
                                  g_variant_new("(ost@a{sv})", d->session.c_str(), "push-to-talk", guint64(0),
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
}

gboolean onCommand(GIOChannel* in, GIOCondition, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    gchar* line = nullptr;
    gsize len = 0;
    GIOStatus st = g_io_channel_read_line(in, &line, &len, nullptr, nullptr);
    if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
        g_main_loop_quit(d->loop);
        return G_SOURCE_REMOVE;
    }
    std::string cmd = line ? line : "";
    g_free(line);
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
    if (cmd == "press") {
        shortcut(d, "Activated");
    } else if (cmd == "release") {
        shortcut(d, "Deactivated");
    } else if (cmd.rfind("invoke ", 0) == 0) {
        const auto id = static_cast<guint32>(std::stoul(cmd.substr(7)));
        g_dbus_connection_emit_signal(d->bus, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
    }
    g_dbus_connection_flush_sync(d->bus, nullptr, nullptr);
    std::printf("done %s\n", cmd.c_str());
    return G_SOURCE_CONTINUE;
}

void onOwned(GDBusConnection*, const char*, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    if (++d->owned == 2) std::printf("ready\n");
}

void onLost(GDBusConnection*, const char* name, gpointer data) {
    std::fprintf(stderr, "fake desktop: could not own %s\n", name);
    g_main_loop_quit(static_cast<Desktop*>(data)->loop);
}

void serve(Desktop& d, const char* xml, const char* path, const char* name, const GDBusInterfaceVTable* vtable) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(d.bus, path, info->interfaces[0], vtable, &d, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(d.bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onOwned, onLost, &d, nullptr);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Desktop d;
    d.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!d.bus) {
        std::fprintf(stderr, "fake desktop: no session bus\n");
        return 1;
    }
    d.loop = g_main_loop_new(nullptr, FALSE);
    static const GDBusInterfaceVTable portal = {onPortalCall, onPortalProperty, nullptr, {}};
    static const GDBusInterfaceVTable notify = {onNotifyCall, nullptr, nullptr, {}};
    serve(d, kPortalXml, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop", &portal);
    serve(d, kNotifyXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", &notify);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onCommand, &d);
    g_main_loop_run(d.loop);
    g_io_channel_unref(in);
    g_main_loop_unref(d.loop);
    g_object_unref(d.bus);
    return 0;
}
