import { Fragment } from 'react';
import { Icons } from '../../components/Icons';
import { tooltip } from '../../components/Tooltip';

/** The folders of a path, split at both kinds of separator, without empty pieces. */
export function pathPieces(path: string): string[] {
  return path.split(/[\\/]/).filter((piece) => piece !== '');
}

/** A path as folder crumbs, the last one emphasised; the whole path is the tooltip. Nothing for an empty path. */
export function PathCrumbs({ path }: { path: string }) {
  const pieces = pathPieces(path);
  if (path === '') return null;
  return (
    <div className="path" {...tooltip(path)} data-testid="path-crumbs">
      <Icons.FolderOpen size={16} className="icon" />
      {pieces.map((piece, i) => {
        const last = i === pieces.length - 1;
        return (
          <Fragment key={i}>
            {i > 0 && (
              <span className="crumb-sep" aria-hidden="true">
                ›
              </span>
            )}
            <span className={last ? 'leaf crumb' : 'crumb'}>{piece}</span>
          </Fragment>
        );
      })}
    </div>
  );
}
