import { Icons } from '../../components/Icons';
import type { FinishedFile } from '../../bridge/types';
import { tooltip } from '../../components/Tooltip';

// The states read the same in every language.
function rowOf(outcome: string) {
  if (outcome === 'copied') return { className: 'done', icon: <Icons.Check size={14} stroke={2.4} />, state: 'Copied' };
  if (outcome === 'failed') return { className: 'failed', icon: <Icons.X size={14} />, state: 'Failed' };
  return { className: outcome, icon: <Icons.Skip size={14} />, state: 'Already saved' };
}

// Each finished file keeps its row while it stays in the list: a file that
// joins adds one row and the oldest one goes, rather than every row being
// made anew, at up to ten updates a second during a fast copy.
const rowKeys = new WeakMap<FinishedFile, number>();
let lastRowKey = 0;
function rowKey(file: FinishedFile): number {
  let key = rowKeys.get(file);
  if (key === undefined) rowKeys.set(file, (key = ++lastRowKey));
  return key;
}

/** The last files finished, oldest first. */
export function ActivityList({ recent }: { recent: readonly FinishedFile[] }) {
  return (
    <ul className="activity" data-testid="activity">
      {recent.map((file) => {
        const row = rowOf(file.outcome);
        return (
          <li className={`activity-row ${row.className}`} key={rowKey(file)}>
            <span className="ic">{row.icon}</span>
            <span className="nm" {...tooltip(file.filename)}>
              {file.filename}
            </span>
            <span className="sz" />
            <span className="st">
              {row.state}
            </span>
          </li>
        );
      })}
    </ul>
  );
}
