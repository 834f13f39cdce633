import { Icons } from '../../components/Icons';
import type { FinishedFile } from '../../bridge/types';
import { tooltip } from '../../components/Tooltip';

// The states read the same in every language.
function rowOf(outcome: string) {
  if (outcome === 'copied') return { className: 'done', icon: <Icons.Check size={14} stroke={2.4} />, state: 'Copied' };
  if (outcome === 'failed') return { className: 'failed', icon: <Icons.X size={14} />, state: 'Failed' };
  return { className: outcome, icon: <Icons.Skip size={14} />, state: 'Already saved' };
}

/** The last files finished, oldest first. */
export function ActivityList({ recent }: { recent: readonly FinishedFile[] }) {
  return (
    <ul className="activity" data-testid="activity">
      {recent.map((file, i) => {
        const row = rowOf(file.outcome);
        return (
          <li className={`activity-row ${row.className}`} key={`${i}:${file.filename}`}>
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
