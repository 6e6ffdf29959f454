/*
 * Stores two measurements in a real temporary database, has them written out as an XML list and
 * compares both the rows handed to the grading callback and the finished text. The inserts and the
 * listing share one database lock, and the text is examined after the writer has saved.
 */
#include "Core.ResponsivenessDB.h"

#include "Common.Streaming.h"
#include "Core.DB.h"
#include "Core.Responsiveness.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The grade of each item is what the caller's grader says of the stored row; an empty
// grade leaves the element out.
TEST(ResponsivenessRows, TheListCarriesTheGradeTheCallerGivesEachStoredRow) {
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  TResponsiveness Loaded;
  Loaded.Idle = 10;
  // The fraction is there to be lost: 55.04 reaches the grader as 55.000000 and the list as 55.
  Loaded.Download.Icmp = {30, 40, 55.04};
  Loaded.Upload.Tcp = {12, 20, 25};
  Loaded.Rpm = 900;
  // With an idle figure alone, the row's percentile elements are left out, while rpm and samples
  // appear as 0.
  TResponsiveness Idle;
  Idle.Idle = 8;
  std::vector<std::string> Seen;
  std::string Answer;
  {
    TLockGuard<TSQLiteDBEx> Guard(Db);
    InsertResponsiveness(Db, EncodeDateTime({2024, 5, 2, 8, 15, 0}), Loaded);
    InsertResponsiveness(Db, EncodeDateTime({2024, 5, 3, 9, 0, 0}), Idle);
    TCommandWriter Writer(Answer);
    WriteResponsivenessList(Db, Writer, EncodeDateTime({2024, 5, 1}), EncodeDateTime({2024, 5, 31}),
                            [&](const TResponsiveness &Row) {
                              Seen.push_back(std::to_string(Row.Download.Icmp.P90) + " " +
                                             std::to_string(Row.Upload.Tcp.Samples));
                              return Row.Rpm > 0 ? std::string("B") : std::string();
                            });
    Writer.SetCommand(XmlGetResponsiveness);
    Writer.SetSuccess(true);
    Writer.Save();
  }
  // Samples: one total is stored, and a stored figure stands for at least one.
  EXPECT_EQ(Seen, (std::vector<std::string>{"55.000000 1", "0.000000 0"}));
  // The 42 samples are the 30 download echoes plus the 12 upload TCP samples.
  EXPECT_NE(Answer.find("<item><ts>2024-05-02T08:15:00</ts><idle>10</idle><down-p50>40</down-p50>"
                        "<down-p90>55</down-p90><up-tcp-p50>20</up-tcp-p50>"
                        "<up-tcp-p90>25</up-tcp-p90><rpm>900</rpm><samples>42</samples>"
                        "<grade>B</grade></item>"
                        "<item><ts>2024-05-03T09:00:00</ts><idle>8</idle><rpm>0</rpm>"
                        "<samples>0</samples></item>"),
            std::string::npos)
      << Answer;
}
