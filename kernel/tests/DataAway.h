// A calculation whose result is queued and then finds the data database
// gone: its file put aside, a folder of its name in its place, as a disk
// lost while the consumer works. Back() puts the file back.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "cache/PostRing.h"
#include "db/quvdb.h"

struct DataAway {
  static inline std::string file, aside;

  static void Name(const std::string& dbFile) {
    file = dbFile;
    aside = file + ".aside";
  }
  // A calculation seam: queues 4.5 for the job's time, then the database goes.
  static int QueueThenGo(tesmora* data, cashcnf* e, uint32_t t) {
    if (CurCashPost(kPostArchive | e->oid, t, 4.5, 0) != 1) throw std::runtime_error("not queued");
    Quv.SetDB(nullptr);
    data->Close();
    if (rename(file.c_str(), aside.c_str()) != 0 || mkdir(file.c_str(), 0755) != 0)
      throw std::runtime_error("not put aside");
    return 1;
  }
  static bool Back() { return rmdir(file.c_str()) == 0 && rename(aside.c_str(), file.c_str()) == 0; }
};
