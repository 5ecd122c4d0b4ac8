// Who is logged on, and the interactive desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/lsa_nt_sec_api.h"
#include "service_fixture.h"

namespace tolbrin::test {
namespace {

using ::testing::ElementsAre;

// Each test starts from a prepared pass. sessions_ is the fake session source, module_ the service
// under test, and Log() reads the service log's lines.
class LogonSessionsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    PrepareForPass();
  }
  // Every session is on host buildhost with 0 as its fourth field, which shows as the "|0" ending
  // of each entry.
  static platform::LogonSessionData Session(std::string user, std::uint32_t type, bool is_user = true) {
    return {"buildhost", std::move(user), type, 0, is_user};
  }
};

TEST_F(LogonSessionsTest, EntriesNameDomainUserTypeAndFlags) {
  sessions_.sessions = {Session("anna", 2),  Session("bob", 10),         Session("greeter", 2, false),
                        Session("cron", 3),  Session("carl", 11),        Session("dora", 12)};
  std::vector<std::string> list;
  // Only types 2, 10, 11 and 12 are listed, as Interactive, RemoteInteractive, CachedInteractive
  // and CachedRemoteInteractive. The type 3 session and the one flagged as no user are left out.
  // Host and user come upper-cased, in input order.
  TlsaNtSecAPI::GetActiveUserNames(list, sessions_);
  EXPECT_THAT(list, ElementsAre("BUILDHOST\\ANNA,Interactive|0", "BUILDHOST\\BOB,RemoteInteractive|0",
                                "BUILDHOST\\CARL,CachedInteractive|0", "BUILDHOST\\DORA,CachedRemoteInteractive|0"));
}

TEST_F(LogonSessionsTest, UserInLogonSessionLogsEachEntryOnceAndMatchesAPrefix) {
  sessions_.sessions = {Session("bob", 2), Session("anna", 2), Session("anna", 2), Session("annabel", 10)};
  // The lookup ignores case. The log shows each distinct entry once, sorted, so the duplicate anna
  // and the input order do not show.
  EXPECT_TRUE(module_->UserInLogonSession("Anna"));
  EXPECT_THAT(Log(), ElementsAre("Creating new log...", "Enum logon sessions: ", "logon: BUILDHOST\\ANNA,Interactive|0",
                                 "logon: BUILDHOST\\ANNABEL,RemoteInteractive|0", "logon: BUILDHOST\\BOB,Interactive|0"));
  // The substring test: "ann" matches both Anna and Annabel.
  EXPECT_TRUE(module_->UserInLogonSession("ann"));
  // No entry holds carl, so the answer is false.
  EXPECT_FALSE(module_->UserInLogonSession("carl"));
}

// With no sessions only the log's first line and the enumeration header are written.
TEST_F(LogonSessionsTest, NoSessionLogsOnlyTheFirstLine) {
  EXPECT_FALSE(module_->UserInLogonSession("anna"));
  EXPECT_THAT(Log(), ElementsAre("Creating new log...", "Enum logon sessions: "));
}

TEST_F(LogonSessionsTest, InputDesktopOfTheInteractiveStation) {
  sessions_.stations = {"WinSta0"};
  sessions_.process_station = 1000;
  sessions_.winsta0 = true;
  sessions_.input_desktop = true;
  sessions_.desktops = {"Default"};
  EXPECT_TRUE(module_->OpenOnInputDesktop());
  // Each step is logged: the station, the process's old station, the opening, the input desktop
  // and its name.
  EXPECT_THAT(Log(), ElementsAre("Creating new log...", "Windows Station: WinSta0", "old Process WindowStation 1000",
                                 "open WindowStation1000", "opened input desktop", "Desktop Name: Default"));
}

TEST_F(LogonSessionsTest, ServiceOutsideAnySessionFindsNoStation) {
  sessions_.stations = {"Service-0x0"};
  // With no process station set, the attempt ends at the first failure and returns false.
  EXPECT_FALSE(module_->OpenOnInputDesktop());
  EXPECT_THAT(Log(), ElementsAre("Creating new log...", "Windows Station: Service-0x0",
                                 "cannot get Process WindowStation"));

  // Removing the log makes the next Log() hold only this call's lines.
  std::filesystem::remove(logs_ + "TolbrinService.log");
  sessions_.process_station = 7;
  // Error 5 makes moving the process to the new station fail. The call still returns true, though
  // the input desktop then can't be opened.
  sessions_.set_error = 5;
  sessions_.stations = {"WinSta0"};
  sessions_.winsta0 = true;
  EXPECT_TRUE(module_->OpenOnInputDesktop());
  EXPECT_THAT(Log(), ElementsAre("Creating new log...", "Windows Station: WinSta0", "old Process WindowStation 7",
                                 "open WindowStation1000", "unable to set process to new WindowStation. 5",
                                 "cannot open input desktop"));
  // If WinSta0 can't be opened, the fourth log line says so.
  sessions_.winsta0 = false;
  std::filesystem::remove(logs_ + "TolbrinService.log");
  module_->OpenOnInputDesktop();
  EXPECT_EQ(Log()[3], "unable to open new WindowStation");
}

TEST_F(LogonSessionsTest, RealSessionsAnswerWithoutLogind) {
  // No logind in the sandbox: nothing is found and nothing fails.
  std::vector<std::string> list;
  // On the real system these calls only must not fail. Any entry found still has the HOST\USER
  // form.
  TlsaNtSecAPI::GetActiveUserNames(list);
  platform::ILogonSessions& real = platform::SystemLogonSessions();
  for (const auto& e : list) EXPECT_NE(e.find('\\'), std::string::npos);
  (void)real.WindowStations();
  (void)real.Desktops();
}

}  // namespace
}  // namespace tolbrin::test
