// Configs: being written.
