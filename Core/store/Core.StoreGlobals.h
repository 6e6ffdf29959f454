#pragma once

// The agent's store objects as process-wide references, for the units that are not yet
// handed them through their constructors: Database (Core.DB.h), DatabaseWriter
// (Core.Writer.h), PendingWrites (Core.PendingWrites.h), Settings (Core.Settings.h),
// the Agent... views of Core.DataBudget.h, and the constructors without a database.
// TMainClass sets them. The store units themselves read none of them; this unit goes
// when the last reader has been handed its references.
//
// A logger without a journal store (TLogger::SetJournalStore) stores its entries in
// Database as it is at the logger's first flush.
