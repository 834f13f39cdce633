// What /proc tells of a process of the window's family, for the benchmarks
// that measure the window: the CPU it has used and its command name. A
// process that has ended reads as no time and an unknown name.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

// Clock ticks a second, the unit of `cpuTicks`.
export const ticksPerSecond = () => Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim());

// User and system time (fields 14 and 15 of /proc/PID/stat), in clock ticks.
// The command name before them may hold spaces: the fields after it start
// after its ") ".
export const cpuTicks = (pid) => {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
};

// The command name, at most 15 characters ("WebKitWebProces").
export const commandName = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
};
