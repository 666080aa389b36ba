@echo off
rem Started by the scheduled task (respaldo-task.xml): runs respaldo.exe beside
rem it and hands its exit status on, as the task's Last Run Result.
"%~dp0respaldo.exe"
exit /b %ERRORLEVEL%
