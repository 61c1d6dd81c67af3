// The download manager's list, its file and its stop, and its use from several threads.
#include <json/json.h>

#include <thread>

#include "download_fixture.h"

namespace dltest {
namespace {

class DownMgrTest : public DownloadTest {
 protected:
  // A task at path (below the download folder) for game id, probed against the download host.
  std::shared_ptr<CDownTask> Made(int gameId, const std::string& name) {
    files_->SetFile("/files/" + name, RandomBytes(1000, static_cast<uint64_t>(gameId)));
    auto task = std::make_shared<CDownTask>(gameId, L"g");
    EXPECT_TRUE(task->Init(std::string("D:/Games/Downloads/") + name, simsvc::FileServer::Url("/files/" + name)));
    return task;
  }
  std::string ListFile() { return testroot::ReadBytes(root_ + "/downtask.json"); }
};

TEST_F(DownMgrTest, ListRules) {
  auto b = Made(2, "b.zip");
  auto a = Made(1, "a.zip");
  EXPECT_TRUE(mgr_->AddTask(nullptr));
  EXPECT_TRUE(mgr_->m_tasks.empty());
  EXPECT_TRUE(mgr_->AddTask(b));
  EXPECT_TRUE(mgr_->AddTask(a));
  EXPECT_FALSE(mgr_->AddTask(Made(3, "a.zip")));  // same path
  EXPECT_FALSE(mgr_->AddTask(Made(1, "c.zip")));  // same game id
  EXPECT_EQ(mgr_->FindTask(2), b);
  EXPECT_EQ(mgr_->FindTask(9), nullptr);
  // Unlisted: true, and the list file is rewritten, in byte order of the paths.
  EXPECT_TRUE(mgr_->RemoveTask(Made(7, "z.zip"), false));
  EXPECT_EQ(ListFile(),
            "[{\"path\":\"D:/Games/Downloads/a.zip\",\"url\":\"https://down.kestrun.com/files/a.zip\"},"
            "{\"path\":\"D:/Games/Downloads/b.zip\",\"url\":\"https://down.kestrun.com/files/b.zip\"}]\n\n");
  EXPECT_TRUE(mgr_->RemoveTask(nullptr, true));

  // Removal with file deletion: the files go with the last pointer.
  const std::string data = Linux(a->GetPath());
  a->SaveState();
  EXPECT_TRUE(mgr_->RemoveTask(a, true));
  EXPECT_TRUE(std::filesystem::exists(data));
  a.reset();
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_FALSE(std::filesystem::exists(data + ".td"));

  mgr_->StopAll();
  EXPECT_TRUE(std::filesystem::exists(Linux(b->GetPath() + ".td")));
  EXPECT_NE(ListFile().find("b.zip"), std::string::npos);
}

// However the list comes to hold no task (its last row dropped, with or without its files, or a
// stop with none listed), the file is an empty JSON array, and the next start reads it as an
// empty list: nothing listed, nothing set aside, the file left as it was.
TEST_F(DownMgrTest, AnEmptyListIsWrittenAsAnEmptyArrayAndReadBackEmpty) {
  enum class Empty { kLastDroppedWithFiles, kLastDroppedKeepingFiles, kStopWithoutTasks };
  struct Row {
    const char* name;
    Empty how;
  };
  const Row rows[] = {{"the last row dropped with its files", Empty::kLastDroppedWithFiles},
                      {"the last row dropped, its files kept", Empty::kLastDroppedKeepingFiles},
                      {"a stop without tasks", Empty::kStopWithoutTasks}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(root_ + "/downtask.json");
    std::filesystem::remove(root_ + "/downtask.json.bad");
    mgr_ = std::make_unique<CDownTaskMgr>();
    mgr_->SetTaskListPath(root_ + "/downtask.json");
    if (row.how == Empty::kStopWithoutTasks) {
      mgr_->StopAll();
    } else {
      auto a = Made(1, "a.zip"), b = Made(2, "b.zip");
      ASSERT_TRUE(mgr_->AddTask(a));
      ASSERT_TRUE(mgr_->AddTask(b));
      const bool files = row.how == Empty::kLastDroppedWithFiles;
      EXPECT_TRUE(mgr_->RemoveTask(a, files));
      EXPECT_EQ(ListFile(),
                "[{\"path\":\"D:/Games/Downloads/b.zip\",\"url\":\"https://down.kestrun.com/files/b.zip\"}]\n\n");
      EXPECT_TRUE(mgr_->RemoveTask(b, files));
    }
    EXPECT_EQ(ListFile(), "[]\n\n");
    Json::Value read;
    ASSERT_TRUE(Json::Reader().parse(ListFile(), read));
    EXPECT_TRUE(read.isArray());
    EXPECT_EQ(read.size(), 0u);

    // The next start.
    mgr_->StopAll();
    mgr_ = std::make_unique<CDownTaskMgr>();
    mgr_->SetTaskListPath(root_ + "/downtask.json");
    EXPECT_EQ(mgr_->LoadTaskList(), 0);
    EXPECT_TRUE(mgr_->Tasks().empty());
    EXPECT_FALSE(std::filesystem::exists(root_ + "/downtask.json.bad"));
    mgr_->StopAll();
    EXPECT_EQ(ListFile(), "[]\n\n");
  }
}

TEST_F(DownMgrTest, StateFileEndsWithTwoLineFeeds) {
  auto t = Made(5, "h.zip");
  t->SaveState();
  std::string state = testroot::ReadBytes(Linux(t->GetPath() + ".td"));
  EXPECT_EQ(state.substr(state.size() - 3), "}\n\n");
  EXPECT_NE(state.find("\"file_size\":\"1000\""), std::string::npos);
}

TEST_F(DownMgrTest, AddFindPauseRemoveAndStopFromSeveralThreads) {
  mgr_->SetChunkSize(64 << 10);
  std::vector<std::shared_ptr<CDownTask>> tasks;
  for (int i = 0; i < 6; ++i) {
    files_->SetFile("/files/t" + std::to_string(i) + ".zip", RandomBytes(300000, static_cast<uint64_t>(i)));
    auto t = std::make_shared<CDownTask>(100 + i, L"g");
    ASSERT_TRUE(t->Init("D:/Games/Downloads/t" + std::to_string(i) + ".zip",
                        simsvc::FileServer::Url("/files/t" + std::to_string(i) + ".zip")));
    tasks.push_back(t);
  }
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (auto& t : tasks) {
      t->Resume();
      mgr_->AddTask(t);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 50; ++round) {
      for (int i = 0; i < 6; ++i) {
        if (auto t = mgr_->FindTask(100 + i)) {
          uint64_t total, down;
          t->GetProgress(total, down);
          t->SetSpeedSample(down, round);
        }
      }
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) {
      tasks[round % 6]->Pause();
      tasks[round % 6]->Resume();
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) mgr_->RemoveTask(tasks[5], false);
  });
  for (auto& t : threads) t.join();
  mgr_->StopAll();
  EXPECT_TRUE(mgr_->m_threads.empty());
  for (auto& [path, t] : mgr_->m_tasks) EXPECT_TRUE(t->IsStopped()) << path;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(mgr_->FindTask(100 + i), tasks[i]);
}

}  // namespace
}  // namespace dltest
