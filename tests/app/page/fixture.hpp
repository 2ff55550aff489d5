#pragma once
// The program's own page (the embedded build) in a real window: its commands through the real
// dispatcher on the page commands' core, its account at the local API server (in memory, port 0),
// its pictures and the account photo through the media scheme, the hub's events forwarded as the
// program forwards them. A test starts the page and drives it through `Page`.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/account/account.hpp"
#include "server/server.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/app/page/page.hpp"

namespace quorvella_test {

class ProgramPage : public Commands {
 protected:
  ProgramPage();
  ~ProgramPage() override;
  // Starts the server: a test fixture of its own calls it once its own checks pass.
  void SetUp() override;

  // One start of the program: a fresh account object reading the sign-in kept in `kept` and the
  // account registry of this data folder, then the window; `body` runs once the page has loaded
  // and the run ends when it returns. Each start finds what the one before left.
  void start(const std::function<void(Page&)>& body);
  // A password sign-in at the server before the page starts, as an earlier run would have left it:
  // "ok", or the sentence the sign-in ended with. The user is made on the server first.
  std::string signed_in_ahead(const std::string& email = "ada@example.com",
                              const std::string& password = "a long enough password");
  // Signs in from the sign-in screen's e-mail form: "app" once home shows, else the sentence
  // under the form (or what the page showed instead).
  std::string sign_in_from_form(Page& page, const std::string& email, const std::string& password);
  // Signed in ahead, then a film called `name` made as home makes one: `film`, `film_dir` and
  // its first scene `scene`.
  void film_signed_in(const std::string& name = "Harbour");
  // A film called `name` made on this computer before a sign-in ahead, so still only on this
  // computer: `film`, `film_dir` and its first scene `scene`.
  void local_film_signed_in(const std::string& name = "Harbour");
  // From home to the Generate view of `scene`, a film of this computer's, as a person gets there:
  // the start's question whether to bring it in answered "Not now".
  void open_local_generate(Page& page);
  // A picture brought into `scene` from this computer (a file `name` of `bytes` in the account's
  // folder): the new picture's id, "" when the core refused it (the test has failed then).
  std::string add_picture(const std::string& name, const std::string& bytes);

  std::unique_ptr<quorvella_server::Server> server;
  quorvella_core::account::CloudConfig cloud;
  // Where the account keeps its sign-in from one start to the next: the fixture's memory unless
  // a test gives it the system keyring.
  std::shared_ptr<const quorvella_core::account::Secrets> kept = secrets;
  // The paths the page asked of the media scheme so far (as their addresses spell them).
  std::vector<std::string> media_asked() const;

  // The account of the last start.
  std::shared_ptr<quorvella_core::account::Account> account;
  int limit_s = 90;
  std::string film;
  std::string film_dir;
  std::string scene;
  // Set before the first start: a start whose account is signed in also runs the sync engine,
  // its doorbell, the film room at the server and the bring-in driver, as the composition root
  // does, once for the fixture's life.
  bool syncing = false;

 private:
  std::shared_ptr<quorvella_core::account::Account> account_here();
  // A film called `name` made as home makes one: `film`, `film_dir` and `scene`.
  void make_film(const std::string& name);

  mutable std::mutex media_mutex_;
  std::vector<std::string> media_asked_;
};

}  // namespace quorvella_test
