// What the task-start check must refuse: a task whose failure nobody reads.
void start_orphan(asio::any_io_executor ex) { asio::co_spawn(ex, work(), asio::detached); }
