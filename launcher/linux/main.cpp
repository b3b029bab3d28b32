// halvane-app: the desktop launcher. One instance per session (a second
// launch shows the first one's main window and ends), which prepares the data
// root, starts or attaches to halvane-bin and shows its console.

#include <gtk/gtk.h>

#include <memory>

#include "shell.hpp"

namespace {

using quarn_launcher::linux_shell::Shell;

void on_startup(GApplication* app, gpointer data) {
  auto& shell = *static_cast<std::unique_ptr<Shell>*>(data);
  shell = std::make_unique<Shell>(GTK_APPLICATION(app));
  shell->start_up();
}

void on_activate(GApplication*, gpointer data) {
  auto& shell = *static_cast<std::unique_ptr<Shell>*>(data);
  if (shell) shell->activate();
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<Shell> shell;
  GtkApplication* app = gtk_application_new("org.halvane.app", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  shell.reset();
  g_object_unref(app);
  return status;
}
