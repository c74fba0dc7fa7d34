// os_task.cpp - placeholder until the service is written.
